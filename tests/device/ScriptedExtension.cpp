// A stand-in extension executable for the device tests. It speaks the line
// protocol (docs/extension-protocol.md) and does to each request what the
// request's payload asks under userInfo "script":
//
//   "delayMs": N       answer after N ms (requests are served at once, each
//                      on a thread of its own)
//   "allocateMB": N    map and touch N MB first, held while answering
//   "holdMs": N        keep the memory N ms before answering
//   "onExpireOnly"     answer only when the expiry notice comes
//   "never"            never answer
//   "exit": N          exit with status N at once
//   "file": NAME       write NAME in TMPDIR first (before any delay) and
//                      attach it
//   "chatty"           log lines without pause from the start on
//
// The answer is the request's content with " (answered by PID)" added to the
// body. Each request it is given is logged on stderr as a JSON record with
// its "requestIdentifier". Closing stdin ends it with status 0.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "protocol/Messages.h"

namespace {

std::mutex outputMutex;
std::mutex stateMutex;
std::condition_variable stateChanged;
std::set<std::string> outstanding;
std::set<std::string> expired;

void write(const protocol::ExtensionMessage& message) {
  std::lock_guard lock(outputMutex);
  std::cout << protocol::encode(message) << std::flush;
}

void error(const std::optional<std::string>& identifier, const std::string& text) {
  write(protocol::Error{text, identifier});
}

void serve(std::string identifier, nlohmann::json content) {
  nlohmann::json script =
      content.value("userInfo", nlohmann::json::object()).value("script", nlohmann::json::object());
  if (script.contains("exit"))
    std::_Exit(script["exit"].get<int>());
  if (script.value("chatty", false)) {
    std::thread([] {
      for (;;) {
        {
          std::lock_guard lock(outputMutex);
          std::cerr << "chatter" << std::endl;
        }
      }
    }).detach();
  }
  std::size_t bytes = script.value("allocateMB", 0ull) << 20;
  void* memory = nullptr;
  if (bytes) {
    memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED)
      std::memset(memory, 0x5a, bytes);
  }
  std::string file = script.value("file", "");
  std::string path;
  if (!file.empty()) {
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder ? folder : ".") + "/" + file;
    std::ofstream(path) << "attachment of " << identifier;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("holdMs", 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("delayMs", 0)));
  {
    std::unique_lock lock(stateMutex);
    if (script.value("never", false))
      return;
    if (script.value("onExpireOnly", false))
      stateChanged.wait(lock, [&] { return expired.count(identifier) > 0; });
  }
  if (!file.empty()) {
    content["attachments"] = {{{"identifier", "file"},
                               {"url", "file://" + path},
                               {"type", "public.plain-text"},
                               {"mimeType", "text/plain"},
                               {"size", 14 + identifier.size()}}};
  }
  content["body"] = content.value("body", "") + " (answered by " + std::to_string(::getpid()) + ")";
  {
    std::lock_guard lock(stateMutex);
    outstanding.erase(identifier);
  }
  write(protocol::Deliver{identifier, std::move(content)});
  if (memory && memory != MAP_FAILED)
    ::munmap(memory, bytes);
}

}  // namespace

int main() {
  write(protocol::Ready{"Scripted.Service", "Scripted.Service", ::getpid()});
  std::string line;
  for (std::size_t lineNumber = 1; std::getline(std::cin, line); ++lineNumber) {
    protocol::DecodeFailure failure;
    auto message = protocol::decodeHostMessage(line, &failure);
    if (!message) {
      write(protocol::refusal(lineNumber, failure));
      continue;
    }
    if (auto* request = std::get_if<protocol::Request>(&*message)) {
      const std::string& identifier = request->identifier;
      {
        std::lock_guard lock(outputMutex);
        std::cerr << nlohmann::json{{"event", "received"}, {"requestIdentifier", identifier}}.dump()
                  << std::endl;
      }
      {
        std::lock_guard lock(stateMutex);
        if (!outstanding.insert(identifier).second) {
          error(identifier, "request \"" + identifier + "\" is already outstanding");
          continue;
        }
      }
      std::thread(serve, identifier, std::move(request->content)).detach();
    } else {
      const std::string& identifier = std::get<protocol::Expire>(*message).identifier;
      std::lock_guard lock(stateMutex);
      if (!outstanding.count(identifier)) {
        error(identifier, "no request \"" + identifier + "\" is outstanding");
        continue;
      }
      expired.insert(identifier);
      stateChanged.notify_all();
    }
  }
  std::lock_guard lock(outputMutex);
  std::_Exit(0);
}
