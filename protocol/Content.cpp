#include "protocol/Content.h"

#include <cstdint>
#include <stdexcept>

#include "content/UserInfoJSON.h"

namespace protocol {

nlohmann::json contentToJSON(const UNNotificationContent& content) {
  auto attachments = nlohmann::json::array();
  for (const auto& attachment : content.attachments()) {
    attachments.push_back({{"identifier", attachment->identifier()},
                           {"url", attachment->url().absoluteString()},
                           {"type", attachment->type()},
                           {"mimeType", attachment->mimeType()},
                           {"size", attachment->size()}});
  }
  auto badge = content.badge();
  auto sound = content.sound();
  auto volume = content.soundVolume();
  auto textOrNull = [](std::string text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::move(text));
  };
  return {{"title", content.title()},
          {"subtitle", content.subtitle()},
          {"body", content.body()},
          {"badge", badge ? nlohmann::json(*badge) : nlohmann::json(nullptr)},
          {"sound", sound ? nlohmann::json(*sound) : nlohmann::json(nullptr)},
          {"soundIsCritical", content.soundIsCritical()},
          {"soundVolume", volume ? nlohmann::json(*volume) : nlohmann::json(nullptr)},
          {"interruptionLevel", interruptionLevelName(content.interruptionLevel())},
          {"relevanceScore", content.relevanceScore()},
          {"filterCriteria", textOrNull(content.filterCriteria())},
          {"targetContentIdentifier", textOrNull(content.targetContentIdentifier())},
          {"threadIdentifier", content.threadIdentifier()},
          {"categoryIdentifier", content.categoryIdentifier()},
          {"userInfo", userInfoToJSON(content.userInfo())},
          {"attachments", std::move(attachments)}};
}

namespace {

std::string text(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null())
    return {};
  if (!it->is_string())
    throw std::invalid_argument(std::string("content \"") + key + "\" must be text");
  return it->get<std::string>();
}

}  // namespace

std::shared_ptr<UNMutableNotificationContent> contentFromJSON(const nlohmann::json& json) {
  if (!json.is_object())
    throw std::invalid_argument("content must be a JSON object");
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle(text(json, "title"));
  content->setSubtitle(text(json, "subtitle"));
  content->setBody(text(json, "body"));
  content->setThreadIdentifier(text(json, "threadIdentifier"));
  content->setCategoryIdentifier(text(json, "categoryIdentifier"));
  if (auto it = json.find("badge"); it != json.end() && !it->is_null()) {
    // An unsigned number past the range of a badge would wrap around.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      throw std::invalid_argument("content \"badge\" must be an integer");
    content->setBadge(it->get<std::int64_t>());
  }
  if (auto it = json.find("sound"); it != json.end() && !it->is_null()) {
    if (!it->is_string())
      throw std::invalid_argument("content \"sound\" must be text");
    content->setSound(it->get<std::string>());
  }
  content->setFilterCriteria(text(json, "filterCriteria"));
  content->setTargetContentIdentifier(text(json, "targetContentIdentifier"));
  if (auto it = json.find("soundIsCritical"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean())
      throw std::invalid_argument("content \"soundIsCritical\" must be true or false");
    content->setSoundIsCritical(it->get<bool>());
  }
  if (auto it = json.find("soundVolume"); it != json.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1)
      throw std::invalid_argument("content \"soundVolume\" must be a number from 0 to 1");
    content->setSoundVolume(it->get<double>());
  }
  if (auto it = json.find("interruptionLevel"); it != json.end() && !it->is_null()) {
    auto level = it->is_string() ? interruptionLevelNamed(it->get<std::string>()) : std::nullopt;
    if (!level) {
      throw std::invalid_argument(
          "content \"interruptionLevel\" must be \"passive\", \"active\", \"time-sensitive\" or "
          "\"critical\"");
    }
    content->setInterruptionLevel(*level);
  }
  if (auto it = json.find("relevanceScore"); it != json.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1)
      throw std::invalid_argument("content \"relevanceScore\" must be a number from 0 to 1");
    content->setRelevanceScore(it->get<double>());
  }
  if (auto it = json.find("userInfo"); it != json.end() && !it->is_null()) {
    if (!it->is_object())
      throw std::invalid_argument("content \"userInfo\" must be a JSON object");
    content->setUserInfo(userInfoFromJSON(*it));
  }
  return content;
}

std::string line(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace protocol
