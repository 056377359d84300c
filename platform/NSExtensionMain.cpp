#include "platform/NSExtensionMain.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/BundleConfiguration.h"
#include "platform/Log.h"
#include "platform/NSURLSession.h"
#include "platform/ProcessInfo.h"
#include "platform/UNNotificationServiceExtension.h"
#include "platform/URLTaskRegistry.h"
#include "protocol/Content.h"
#include "protocol/Messages.h"

namespace {

constexpr std::string_view kLogCategory = "ExtensionKit";

std::string errorLine(std::string message, std::optional<std::string> identifier = std::nullopt) {
  return protocol::encode(
      protocol::ExtensionMessage(protocol::Error{std::move(message), std::move(identifier)}));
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
  // The instances go first, then their downloads stop: a stopped download's
  // completion then finds no service to answer for, and nothing is delivered
  // for a released request (a stop that came first could let the completion
  // reach a service still held here, which answered with the content
  // unaltered).
  std::vector<std::string> identifiers;
  identifiers.reserve(released.size());
  for (const auto& entry : released)
    identifiers.push_back(entry.first);
  released.clear();
  for (const std::string& identifier : identifiers)
    url_loading::cancelTasksOfRequest(identifier);
}

void ExtensionServer::refuseOverlongLine() {
  ++lineNumber_;
  protocol::DecodeFailure failure;
  failure.reason = std::string(protocol::kOverlongLineReason);
  send(protocol::encode(protocol::ExtensionMessage(protocol::refusal(lineNumber_, failure))));
}

void ExtensionServer::handleLine(std::string_view line) {
  ++lineNumber_;
  protocol::DecodeFailure failure;
  auto message = protocol::decodeHostMessage(line, &failure);
  if (!message) {
    send(protocol::encode(protocol::ExtensionMessage(protocol::refusal(lineNumber_, failure))));
    return;
  }
  if (auto* request = std::get_if<protocol::Request>(&*message)) {
    serveRequest(request->identifier, request->content);
    return;
  }
  const std::string& identifier = std::get<protocol::Expire>(*message).identifier;
  auto instance = shared_->take(identifier);
  if (!instance) {
    send(errorLine("line " + std::to_string(lineNumber_) + ": no outstanding request \"" +
                       identifier + "\" to expire",
                   identifier));
    return;
  }
  LogRequestScope scope(identifier);
  platformLogEvent(LogLevel::kInfo, kLogCategory, "request.expiring", {{"identifier", identifier}},
                   "request " + identifier + ": time will expire; asking the extension to answer");
  instance->serviceExtensionTimeWillExpire();
  // `instance` goes here: a download still running for it delivers nothing,
  // and the platform stops it, as a device suspends an extension whose time
  // is up. Only this request's downloads: another's may still be wanted.
  instance.reset();
  url_loading::cancelTasksOfRequest(identifier);
}

void ExtensionServer::serveRequest(const std::string& identifier,
                                   const nlohmann::json& contentJSON) {
  std::shared_ptr<UNMutableNotificationContent> content;
  try {
    content = protocol::contentFromJSON(contentJSON);
  } catch (const std::exception& e) {
    send(errorLine("request \"" + identifier + "\": " + e.what(), identifier));
    return;
  }

  std::shared_ptr<UNNotificationServiceExtension> instance = principalClass_.makeInstance();
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->instances.emplace(identifier, instance).second) {
      shared_->write(
          errorLine("request \"" + identifier + "\" is already outstanding", identifier));
      return;
    }
  }

  std::weak_ptr<Shared> weakShared = shared_;
  auto handler = makeContentHandlerForRequest(
      identifier,
      [weakShared, identifier,
       self = instance.get()](std::shared_ptr<UNNotificationContent> answer) {
        auto shared = weakShared.lock();
        if (!shared) {
          // The line server has gone (the process is exiting): the answer
          // goes nowhere, and the files staged for it are nobody's.
          removeStagedAttachmentFiles(*answer);
          return;
        }
        // Taken out, encoded and written in one step: an expiry notice read
        // meanwhile either finds the request still outstanding or is refused
        // after the answer's line, never before it (its error line first
        // would read as a refusal of the request).
        std::shared_ptr<UNNotificationServiceExtension> released;
        std::lock_guard lock(shared->mutex);
        auto it = shared->instances.find(identifier);
        if (it != shared->instances.end() && it->second.get() == self) {
          // Answered while outstanding (from a download's completion, or at
          // once): the request's downloads stop, as a device suspends an
          // extension that has answered, and the instance is released (the
          // caller's own reference keeps it alive until its call returns).
          // Both while the identifier is still taken, so that the stop
          // cannot reach a download of a later request with the same
          // identifier.
          url_loading::cancelTasksOfRequest(identifier);
          released = std::move(it->second);
          shared->instances.erase(it);
        }
        // Otherwise the expiry notice's path or the end of input has taken
        // the instance; it stops the downloads once it has released the
        // instance, so that a stopped download's completion finds no service
        // to hand a second content to.
        shared->write(protocol::encode(protocol::ExtensionMessage(
            protocol::Deliver{identifier, protocol::contentToJSON(*answer)})));
      },
      [weakShared, identifier] {
        if (auto shared = weakShared.lock())
          shared->send(protocol::encode(protocol::ExtensionMessage(protocol::Dropped{identifier})));
      });

  // What the extension does for the request, downloads included, is logged
  // and stopped as the request's.
  LogRequestScope scope(identifier);
  platformLogEvent(LogLevel::kInfo, kLogCategory, "request.received", {{"identifier", identifier}},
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
  // process has one thread, as libcurl asks. The TLS library registers no
  // exit-time clean-up: the process is ending, and the clean-up (freeing
  // every table OpenSSL built) took a third of a millisecond of each
  // one-shot delivery, which waits for the extension's exit. Nor can a
  // download that the URL loading system's exit guard has yet to stop find
  // the TLS library torn down under it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto fail = [](const std::string& message) {
    platformLogEvent(LogLevel::kError, kLogCategory, "start.failed", {{"reason", message}},
                     message);
    writeStdout(errorLine(message));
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
  writeStdout(protocol::encode(protocol::ExtensionMessage(
      protocol::Ready{configuration->principalClass, runtimeName, ::getpid()})));
  // Lines from stdin with plain reads: std::cin would set up the iostreams
  // and the C++ locale machinery, some 450 KB of the process's memory. A
  // line is held only up to the protocol's limit: one that grows past it is
  // refused at once and the rest of it, up to its newline, goes unread.
  std::string pending;
  pending.reserve(protocol::kMaxLineLength);  // touched only as it fills
  bool skipping = false;                      // inside a refused line
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t newline = data.find('\n');
      const std::string_view piece = data.substr(0, newline);
      if (!skipping && pending.size() + piece.size() > protocol::kMaxLineLength) {
        server.refuseOverlongLine();
        pending.clear();
        skipping = true;
      } else if (!skipping) {
        pending.append(piece);
      }
      if (newline == std::string_view::npos)
        break;
      if (!skipping)
        server.handleLine(pending);
      pending.clear();
      skipping = false;
      data.remove_prefix(newline + 1);
    }
  }
  // A last line without its newline still counts.
  if (!pending.empty())
    server.handleLine(pending);
  server.releaseAll();
  // Every download ends here, its completion run and its file removed, while
  // all it may use still stands: past main the process's statics go in an
  // order no download thread can follow (a completion once found the media
  // database's path freed, refused its file and left it staged).
  url_loading::detail::stopAllDownloadsForExit();
  return 0;
}
