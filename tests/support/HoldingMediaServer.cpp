#include "tests/support/HoldingMediaServer.h"

namespace test_support {

HoldingMediaServer::HoldingMediaServer() {
  server_.server().Get("/held.jpg",
                       [gate = gate_](const httplib::Request&, httplib::Response& answer) mutable {
                         if (gate.arrive() == 1)
                           gate.waitForRelease();
                         answer.set_content(jpegBytes(4000), "image/jpeg");
                       });
  server_.start();
}

HoldingMediaServer::~HoldingMediaServer() {
  release();
  server_.stop();
}

}  // namespace test_support
