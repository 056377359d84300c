#include "content/UNNotificationContent.h"

namespace {

struct LevelName {
  UNNotificationInterruptionLevel level;
  const char* name;
};
constexpr LevelName kLevelNames[] = {
    {UNNotificationInterruptionLevel::passive, "passive"},
    {UNNotificationInterruptionLevel::active, "active"},
    {UNNotificationInterruptionLevel::timeSensitive, "time-sensitive"},
    {UNNotificationInterruptionLevel::critical, "critical"},
};

}  // namespace

const char* interruptionLevelName(UNNotificationInterruptionLevel level) {
  for (const auto& entry : kLevelNames) {
    if (entry.level == level)
      return entry.name;
  }
  return "active";
}

std::optional<UNNotificationInterruptionLevel> interruptionLevelNamed(const std::string& name) {
  for (const auto& entry : kLevelNames) {
    if (name == entry.name)
      return entry.level;
  }
  return std::nullopt;
}

UNNotificationContent::Values UNNotificationContent::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

#define QB_CONTENT_GETTER(type, name)        \
  type UNNotificationContent::name() const { \
    std::lock_guard lock(mutex_);            \
    return values_.name;                     \
  }
QB_CONTENT_GETTER(std::string, title)
QB_CONTENT_GETTER(std::string, subtitle)
QB_CONTENT_GETTER(std::string, body)
QB_CONTENT_GETTER(std::optional<std::int64_t>, badge)
QB_CONTENT_GETTER(std::optional<std::string>, sound)
QB_CONTENT_GETTER(bool, soundIsCritical)
QB_CONTENT_GETTER(std::optional<double>, soundVolume)
QB_CONTENT_GETTER(UNNotificationInterruptionLevel, interruptionLevel)
QB_CONTENT_GETTER(double, relevanceScore)
QB_CONTENT_GETTER(std::string, filterCriteria)
QB_CONTENT_GETTER(std::string, targetContentIdentifier)
QB_CONTENT_GETTER(std::string, threadIdentifier)
QB_CONTENT_GETTER(std::string, categoryIdentifier)
QB_CONTENT_GETTER(UserInfoDictionary, userInfo)
QB_CONTENT_GETTER(std::vector<std::shared_ptr<UNNotificationAttachment>>, attachments)
#undef QB_CONTENT_GETTER

std::shared_ptr<UNNotificationContent> UNNotificationContent::copy() const {
  return std::shared_ptr<UNNotificationContent>(new UNNotificationContent(values()));
}

std::shared_ptr<UNNotificationContent> UNNotificationContent::mutableCopy() const {
  return std::shared_ptr<UNMutableNotificationContent>(new UNMutableNotificationContent(values()));
}

#define QB_CONTENT_SETTER(type, name, setter)            \
  void UNMutableNotificationContent::setter(type name) { \
    std::lock_guard lock(mutex_);                        \
    values_.name = std::move(name);                      \
  }
QB_CONTENT_SETTER(std::string, title, setTitle)
QB_CONTENT_SETTER(std::string, subtitle, setSubtitle)
QB_CONTENT_SETTER(std::string, body, setBody)
QB_CONTENT_SETTER(std::optional<std::int64_t>, badge, setBadge)
QB_CONTENT_SETTER(std::optional<std::string>, sound, setSound)
QB_CONTENT_SETTER(bool, soundIsCritical, setSoundIsCritical)
QB_CONTENT_SETTER(std::optional<double>, soundVolume, setSoundVolume)
QB_CONTENT_SETTER(UNNotificationInterruptionLevel, interruptionLevel, setInterruptionLevel)
QB_CONTENT_SETTER(double, relevanceScore, setRelevanceScore)
QB_CONTENT_SETTER(std::string, filterCriteria, setFilterCriteria)
QB_CONTENT_SETTER(std::string, targetContentIdentifier, setTargetContentIdentifier)
QB_CONTENT_SETTER(std::string, threadIdentifier, setThreadIdentifier)
QB_CONTENT_SETTER(std::string, categoryIdentifier, setCategoryIdentifier)
QB_CONTENT_SETTER(UserInfoDictionary, userInfo, setUserInfo)
QB_CONTENT_SETTER(std::vector<std::shared_ptr<UNNotificationAttachment>>,
                  attachments,
                  setAttachments)
#undef QB_CONTENT_SETTER
