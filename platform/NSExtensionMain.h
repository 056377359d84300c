// NSExtensionMain: the extension process's entry point, and the server behind
// it that speaks the host's line protocol (docs/extension-protocol.md).
//
// The executable's `main` is NSExtensionMain itself (linked with
// --defsym=main=NSExtensionMain): it reads the bundle's Info.plist beside the
// executable, finds the principal class in the object runtime's class list,
// and serves requests from stdin until stdin closes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/ObjectRuntime.h"

extern "C" int NSExtensionMain(int argc, char* argv[]);

// Serves protocol lines for one principal class: a new instance per request,
// released once the request is answered or its expiry notice has been passed
// on. `write` receives whole output lines and may be called from any thread
// (never two calls at once). handleLine may be called from one thread at a
// time.
class ExtensionServer {
 public:
  ExtensionServer(const RuntimeClass& principalClass, std::function<void(std::string_view)> write);
  ~ExtensionServer();

  void handleLine(std::string_view line);
  // Refuses the next line as longer than the protocol allows, unread (the
  // caller holds no more of it than the limit).
  void refuseOverlongLine();
  // Releases every outstanding instance: their downloads deliver nothing.
  void releaseAll();
  std::size_t outstanding() const;

 private:
  struct Shared;
  void send(const std::string& line) const;
  void serveRequest(const std::string& identifier, const nlohmann::json& contentJSON);

  const RuntimeClass& principalClass_;
  std::shared_ptr<Shared> shared_;
  std::size_t lineNumber_ = 0;
};
