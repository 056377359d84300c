// UNNotificationContent and UNMutableNotificationContent: what a notification
// shows. Contents are shared by reference (std::shared_ptr). Every accessor
// and setter is safe to call from any thread; getters return copies.
//
// `copy` and `mutableCopy` make new, separate objects: a change to one never
// shows in another.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "content/UNNotificationAttachment.h"
#include "content/UserInfo.h"

// How strongly a notification asks for the user's attention.
enum class UNNotificationInterruptionLevel { passive, active, timeSensitive, critical };

// "passive", "active", "time-sensitive" or "critical": the payload's and the
// line protocol's spelling.
const char* interruptionLevelName(UNNotificationInterruptionLevel level);
// The level a name spells, or nothing for any other text.
std::optional<UNNotificationInterruptionLevel> interruptionLevelNamed(const std::string& name);

class UNNotificationContent {
 public:
  UNNotificationContent() = default;
  virtual ~UNNotificationContent() = default;
  UNNotificationContent(const UNNotificationContent&) = delete;
  UNNotificationContent& operator=(const UNNotificationContent&) = delete;

  std::string title() const;
  std::string subtitle() const;
  std::string body() const;
  std::optional<std::int64_t> badge() const;
  // The sound's name ("default" for the default sound), absent for none.
  std::optional<std::string> sound() const;
  // A critical sound plays even when the device is muted, at its volume
  // (0 to 1; absent for the system's).
  bool soundIsCritical() const;
  std::optional<double> soundVolume() const;
  UNNotificationInterruptionLevel interruptionLevel() const;
  // 0 to 1: how the summary orders the app's notifications.
  double relevanceScore() const;
  // The Focus filter the notification is for; empty for none.
  std::string filterCriteria() const;
  // The window or scene the notification brings forward; empty for none.
  std::string targetContentIdentifier() const;
  std::string threadIdentifier() const;
  std::string categoryIdentifier() const;
  UserInfoDictionary userInfo() const;
  std::vector<std::shared_ptr<UNNotificationAttachment>> attachments() const;

  // An immutable copy.
  virtual std::shared_ptr<UNNotificationContent> copy() const;
  // A new UNMutableNotificationContent with the same values, typed as the
  // base; callers check its kind.
  virtual std::shared_ptr<UNNotificationContent> mutableCopy() const;

 protected:
  struct Values {
    std::string title;
    std::string subtitle;
    std::string body;
    std::optional<std::int64_t> badge;
    std::optional<std::string> sound;
    bool soundIsCritical = false;
    std::optional<double> soundVolume;
    UNNotificationInterruptionLevel interruptionLevel = UNNotificationInterruptionLevel::active;
    double relevanceScore = 0;
    std::string filterCriteria;
    std::string targetContentIdentifier;
    std::string threadIdentifier;
    std::string categoryIdentifier;
    UserInfoDictionary userInfo;
    std::vector<std::shared_ptr<UNNotificationAttachment>> attachments;
  };

  explicit UNNotificationContent(Values values) : values_(std::move(values)) {}
  Values values() const;

  mutable std::mutex mutex_;
  Values values_;
};

class UNMutableNotificationContent : public UNNotificationContent {
 public:
  UNMutableNotificationContent() = default;

  void setTitle(std::string title);
  void setSubtitle(std::string subtitle);
  void setBody(std::string body);
  void setBadge(std::optional<std::int64_t> badge);
  void setSound(std::optional<std::string> sound);
  void setSoundIsCritical(bool soundIsCritical);
  void setSoundVolume(std::optional<double> soundVolume);
  void setInterruptionLevel(UNNotificationInterruptionLevel interruptionLevel);
  void setRelevanceScore(double relevanceScore);
  void setFilterCriteria(std::string filterCriteria);
  void setTargetContentIdentifier(std::string targetContentIdentifier);
  void setThreadIdentifier(std::string threadIdentifier);
  void setCategoryIdentifier(std::string categoryIdentifier);
  void setUserInfo(UserInfoDictionary userInfo);
  // Replaces the attachment list.
  void setAttachments(std::vector<std::shared_ptr<UNNotificationAttachment>> attachments);

 private:
  friend class UNNotificationContent;
  explicit UNMutableNotificationContent(Values values) : UNNotificationContent(std::move(values)) {}
};

// A notification request: an identifier and the content it brings.
class UNNotificationRequest {
 public:
  static std::shared_ptr<UNNotificationRequest> requestWithIdentifier(
      std::string identifier,
      std::shared_ptr<UNNotificationContent> content) {
    return std::make_shared<UNNotificationRequest>(std::move(identifier), std::move(content));
  }

  UNNotificationRequest(std::string identifier, std::shared_ptr<UNNotificationContent> content)
      : identifier_(std::move(identifier)), content_(std::move(content)) {}
  virtual ~UNNotificationRequest() = default;

  const std::string& identifier() const { return identifier_; }
  // The same content on every call.
  virtual std::shared_ptr<UNNotificationContent> content() const { return content_; }

 private:
  std::string identifier_;
  std::shared_ptr<UNNotificationContent> content_;
};
