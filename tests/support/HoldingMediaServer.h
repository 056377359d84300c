// A loopback media server whose first download of /held.jpg waits at a gate
// until the test releases it (later ones are answered at once), for tests
// that need a delivery in flight. Destruction releases the gate first.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

namespace test_support {

class HoldingMediaServer {
 public:
  HoldingMediaServer();
  ~HoldingMediaServer();

  bool waitForFirstRequest(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return gate_.waitForArrivals(1, timeout);
  }
  void release() { gate_.release(); }
  std::string url() const { return server_.url("/held.jpg"); }

 private:
  Gate gate_;
  LoopbackServer server_;
};

}  // namespace test_support
