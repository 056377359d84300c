#include "platform/NSExtensionMain.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/BundleConfiguration.h"
#include "protocol/Content.h"
#include "platform/Log.h"
#include "platform/NSURLSession.h"
#include "platform/ProcessInfo.h"
#include "platform/UNNotificationServiceExtension.h"

namespace {

constexpr std::string_view kLogCategory = "ExtensionKit";
// A request line carries one push payload (at most 4 KB) and its content;
// anything far larger is not a line of ours.
constexpr std::size_t kMaxLineLength = 1 << 20;
// Reading a content and writing its answer take a step of recursion per level
// of nesting. Lines nested deeper than any push payload of at most 4 KB can be
// are refused, so that no line can exhaust the stack.
constexpr int kMaxNesting = 4096;

nlohmann::json errorMessage(const std::string& message, const std::string* identifier = nullptr) {
  nlohmann::json json{{"type", "error"}, {"message", message}};
  if (identifier)
    json["identifier"] = *identifier;
  return json;
}

void writeStdout(std::string_view line) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n <= 0)
      return;  // the host has gone; nothing is listening
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct ExtensionServer::Shared {
  mutable std::mutex mutex;  // guards `instances` and serialises `write`
  std::map<std::string, std::shared_ptr<UNNotificationServiceExtension>> instances;
  std::function<void(std::string_view)> write;

  void send(const std::string& line) {
    std::lock_guard lock(mutex);
    write(line);
  }

  // Removes and returns the instance for `identifier` without destroying it
  // under the lock.
  std::shared_ptr<UNNotificationServiceExtension> take(const std::string& identifier) {
    std::lock_guard lock(mutex);
    auto it = instances.find(identifier);
    if (it == instances.end())
      return nullptr;
    auto instance = std::move(it->second);
    instances.erase(it);
    return instance;
  }
};

ExtensionServer::ExtensionServer(const RuntimeClass& principalClass,
                                 std::function<void(std::string_view)> write)
    : principalClass_(principalClass), shared_(std::make_shared<Shared>()) {
  shared_->write = std::move(write);
}

ExtensionServer::~ExtensionServer() {
  releaseAll();
}

void ExtensionServer::send(const std::string& line) const {
  shared_->send(line);
}

std::size_t ExtensionServer::outstanding() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->instances.size();
}

void ExtensionServer::releaseAll() {
  std::map<std::string, std::shared_ptr<UNNotificationServiceExtension>> released;
  {
    std::lock_guard lock(shared_->mutex);
    released.swap(shared_->instances);
  }
  // Each released request's downloads stop: nothing can receive them.
  for (const auto& [identifier, instance] : released)
    url_loading::cancelTasksOfRequest(identifier);
  released.clear();
}

void ExtensionServer::handleLine(std::string_view line) {
  ++lineNumber_;
  std::string where = "line " + std::to_string(lineNumber_);
  if (line.size() > kMaxLineLength) {
    send(extension_protocol::line(errorMessage(where + " is longer than 1 MB")));
    return;
  }
  bool tooDeep = false;
  nlohmann::json message = nlohmann::json::parse(
      line,
      [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        tooDeep = tooDeep || depth > kMaxNesting;
        return true;
      },
      false);
  if (tooDeep) {
    send(extension_protocol::line(
        errorMessage(where + " is nested deeper than " + std::to_string(kMaxNesting) + " levels")));
    return;
  }
  if (message.is_discarded() || !message.is_object()) {
    send(extension_protocol::line(errorMessage(where + " is not a JSON object")));
    return;
  }
  auto type = message.find("type");
  auto identifierField = message.find("identifier");
  if (type == message.end() || !type->is_string()) {
    send(extension_protocol::line(errorMessage(where + " has no \"type\" text")));
    return;
  }
  if (identifierField == message.end() || !identifierField->is_string() ||
      identifierField->get_ref<const std::string&>().empty()) {
    send(extension_protocol::line(errorMessage(where + " has no \"identifier\" text")));
    return;
  }
  const std::string& identifier = identifierField->get_ref<const std::string&>();

  if (*type == "request") {
    auto content = message.find("content");
    if (content == message.end()) {
      send(extension_protocol::line(
          errorMessage(where + ": a request needs a \"content\" object", &identifier)));
      return;
    }
    serveRequest(identifier, *content);
  } else if (*type == "expire") {
    auto instance = shared_->take(identifier);
    if (!instance) {
      send(extension_protocol::line(errorMessage(
          where + ": no outstanding request \"" + identifier + "\" to expire", &identifier)));
      return;
    }
    LogRequestScope scope(identifier);
    platformLogEvent(
        LogLevel::kInfo, kLogCategory, "request.expiring", {{"identifier", identifier}},
        "request " + identifier + ": time will expire; asking the extension to answer");
    instance->serviceExtensionTimeWillExpire();
    // `instance` goes here: a download still running for it delivers nothing,
    // and the platform stops it, as a device suspends an extension whose time
    // is up. Only this request's downloads: another's may still be wanted.
    instance.reset();
    url_loading::cancelTasksOfRequest(identifier);
  } else {
    send(extension_protocol::line(errorMessage(
        where + ": unknown type \"" +
            type->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\"",
        &identifier)));
  }
}

void ExtensionServer::serveRequest(const std::string& identifier,
                                   const nlohmann::json& contentJSON) {
  std::shared_ptr<UNMutableNotificationContent> content;
  try {
    content = extension_protocol::contentFromJSON(contentJSON);
  } catch (const std::exception& e) {
    send(extension_protocol::line(
        errorMessage("request \"" + identifier + "\": " + e.what(), &identifier)));
    return;
  }

  std::shared_ptr<UNNotificationServiceExtension> instance = principalClass_.makeInstance();
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->instances.emplace(identifier, instance).second) {
      shared_->write(extension_protocol::line(
          errorMessage("request \"" + identifier + "\" is already outstanding", &identifier)));
      return;
    }
  }

  std::weak_ptr<Shared> weakShared = shared_;
  auto handler = makeContentHandlerForRequest(
      identifier,
      [weakShared, identifier](std::shared_ptr<UNNotificationContent> answer) {
        auto shared = weakShared.lock();
        if (!shared)
          return;
        // Answered: the request's downloads stop (nothing can receive them,
        // as a device suspends an extension that has answered) and the
        // instance is released (the caller's own reference keeps it alive
        // until its call returns). Both before the answer goes out and while
        // the identifier is still taken, so that the stop cannot reach a
        // download of a later request with the same identifier.
        url_loading::cancelTasksOfRequest(identifier);
        shared->take(identifier);
        shared->send(
            extension_protocol::line({{"type", "deliver"},
                                      {"identifier", identifier},
                                      {"content", extension_protocol::contentToJSON(*answer)}}));
      },
      [weakShared, identifier] {
        if (auto shared = weakShared.lock())
          shared->send(extension_protocol::line({{"type", "dropped"}, {"identifier", identifier}}));
      });

  // What the extension does for the request, downloads included, is logged
  // and stopped as the request's.
  LogRequestScope scope(identifier);
  platformLogEvent(LogLevel::kInfo, kLogCategory, "request.received",
                   {{"identifier", identifier}},
                   "request " + identifier + ": handing to the extension");
  instance->didReceiveNotificationRequest(
      UNNotificationRequest::requestWithIdentifier(identifier, std::move(content)),
      std::move(handler));
}

extern "C" int NSExtensionMain(int /*argc*/, char* /*argv*/[]) {
  // A host that goes away must not kill the extension in the middle of a
  // write; the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  // libcurl (and the TLS library under it) is initialised here, while the
  // process has one thread, as libcurl asks. Left to the first download's
  // thread, the TLS library would register its exit-time clean-up after the
  // URL loading system's exit guard, and so tear itself down at exit while
  // downloads that the guard has yet to stop are still using it.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto fail = [](const std::string& message) {
    platformLogEvent(LogLevel::kError, kLogCategory, "start.failed", {{"reason", message}},
                     message);
    writeStdout(extension_protocol::line(errorMessage(message)));
    return 1;
  };

  std::string bundle = process_info::executableFolder();
  std::string error;
  auto configuration = readBundleConfiguration(bundle, &error);
  if (!configuration)
    return fail("cannot start the extension: " + error);
  if (configuration->extensionPoint != kNotificationServiceExtensionPoint) {
    return fail("cannot start the extension: NSExtensionPointIdentifier is \"" +
                configuration->extensionPoint + "\", not \"" +
                std::string(kNotificationServiceExtensionPoint) + "\"");
  }
  std::string runtimeName = object_runtime::runtimeClassName(configuration->principalClass);
  const RuntimeClass* principalClass = object_runtime::lookUpClass(runtimeName);
  if (!principalClass) {
    return fail("cannot start the extension: the principal class \"" +
                configuration->principalClass + "\" (runtime name \"" + runtimeName +
                "\") is not in the executable's class list");
  }

  ExtensionServer server(*principalClass, writeStdout);
  writeStdout(extension_protocol::line({{"type", "ready"},
                                        {"principalClass", configuration->principalClass},
                                        {"runtimeClass", runtimeName},
                                        {"pid", ::getpid()}}));
  // Lines from stdin with plain reads: std::cin would set up the iostreams
  // and the C++ locale machinery, some 450 KB of the process's memory.
  std::string pending;
  std::size_t searched = 0;  // pending's first `searched` bytes hold no newline
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end;
         (end = pending.find('\n', std::max(start, searched))) != std::string::npos;
         start = end + 1)
      server.handleLine(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
    searched = pending.size();
  }
  // A last line without its newline still counts.
  if (!pending.empty())
    server.handleLine(pending);
  server.releaseAll();
  return 0;
}
