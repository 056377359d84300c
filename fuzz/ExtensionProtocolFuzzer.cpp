// The host's protocol lines, fed to the extension's line server with a
// principal class of our own that never touches the network, and the content
// reader those lines go through.
//
// The input is split at line breaks. The principal class answers each request
// at once with its content retitled, except for titles that ask it to hold the
// request until the expiry notice ("hold"), to answer twice ("twice") or to
// answer with no content ("none").
//
// Checked besides "no crash": every output is one line that the protocol
// decodes as a known message and encodes back to the same line; no request
// is answered more often than it was sent; a content survives a trip through
// its JSON form; and once the server is gone no instance is left.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/NSExtensionMain.h"
#include "platform/UNNotificationServiceExtension.h"
#include "protocol/Content.h"
#include "protocol/Messages.h"

namespace {

std::atomic<int> instancesAlive{0};

class ScriptedExtension : public UNNotificationServiceExtension {
 public:
  ScriptedExtension() { ++instancesAlive; }
  ~ScriptedExtension() override { --instancesAlive; }

  void didReceiveNotificationRequest(std::shared_ptr<UNNotificationRequest> request,
                                     UNNotificationContentHandler handler) override {
    handler_ = std::move(handler);
    content_ = request->content();
    std::string title = content_->title();
    if (title == "hold")
      return;
    if (title == "none") {
      handler_(nullptr);
      return;
    }
    auto copy = std::dynamic_pointer_cast<UNMutableNotificationContent>(content_->mutableCopy());
    if (!copy)
      std::abort();
    copy->setTitle("answered: " + title);
    handler_(copy);
    if (title == "twice")
      handler_(content_);
  }

  void serviceExtensionTimeWillExpire() override {
    if (handler_)
      handler_(content_);
  }

 private:
  UNNotificationContentHandler handler_;
  std::shared_ptr<UNNotificationContent> content_;
};

const RuntimeClass kScriptedClass{
    "_TtC4Fuzz17ScriptedExtension", [] {
      return std::shared_ptr<UNNotificationServiceExtension>(std::make_shared<ScriptedExtension>());
    }};

void expectSameContent(const UNNotificationContent& a, const UNNotificationContent& b) {
  if (a.title() != b.title() || a.subtitle() != b.subtitle() || a.body() != b.body() ||
      a.badge() != b.badge() || a.sound() != b.sound() ||
      a.threadIdentifier() != b.threadIdentifier() ||
      a.categoryIdentifier() != b.categoryIdentifier() || !(a.userInfo() == b.userInfo()))
    std::abort();
}

// contentFromJSON on its own: it either reads the content or refuses it
// with std::invalid_argument, and what it reads comes back unchanged from its
// JSON form.
void readContent(const nlohmann::json& json) {
  std::shared_ptr<UNMutableNotificationContent> content;
  try {
    content = protocol::contentFromJSON(json);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (!content)
    std::abort();
  nlohmann::json written = protocol::contentToJSON(*content);
  auto again = protocol::contentFromJSON(written);
  expectSameContent(*content, *again);
  // The written form is one line.
  std::string line = protocol::line(written);
  if (line.find('\n') != line.size() - 1)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    auto end = input.find('\n');
    lines.push_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }

  std::map<std::string, int> requestsSent;
  std::map<std::string, int> answers;
  {
    ExtensionServer server(kScriptedClass, [&](std::string_view out) {
      if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1)
        std::abort();
      // Every line is a message that reads back into the very same line.
      auto message = protocol::decodeExtensionMessage(out.substr(0, out.size() - 1), nullptr);
      if (!message || protocol::encode(*message) != out)
        std::abort();
      if (auto* deliver = std::get_if<protocol::Deliver>(&*message)) {
        if (++answers[deliver->identifier] > requestsSent[deliver->identifier])
          std::abort();
        readContent(deliver->content);
      } else if (auto* dropped = std::get_if<protocol::Dropped>(&*message)) {
        if (answers[dropped->identifier] == 0)
          std::abort();
      } else if (!std::holds_alternative<protocol::Error>(*message)) {
        std::abort();
      }
    });

    for (std::string_view line : lines) {
      nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_discarded())
        readContent(json);
      // What the server reads of the line is what the protocol decodes.
      if (auto message = protocol::decodeHostMessage(line, nullptr)) {
        if (auto* request = std::get_if<protocol::Request>(&*message)) {
          readContent(request->content);
          ++requestsSent[request->identifier];
        }
      }
      server.handleLine(line);
    }
    server.releaseAll();
    if (server.outstanding() != 0)
      std::abort();
  }
  if (instancesAlive.load() != 0)
    std::abort();
  return 0;
}
