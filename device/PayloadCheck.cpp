#include "device/PayloadCheck.h"

#include "platform/UserInfoJSON.h"

namespace {

using nlohmann::json;

std::string kindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true (a boolean)" : "false (a boolean)";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "the integer " + value.dump();
    case json::value_t::number_float:
      return "the real number " + value.dump();
    case json::value_t::string:
      return "text";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "a dictionary";
    default:
      return "not a JSON value";
  }
}

// "text \"1\"" for text values, so that a quoted number shows as such.
std::string describe(const json& value) {
  if (value.is_string())
    return "the text " + value.dump(-1, ' ', false, json::error_handler_t::replace);
  return kindOf(value);
}

// The length of valid JSON text without its white space outside strings.
// Counted on the text itself: the value of an oversized payload may be nested
// too deep to be written out again without exhausting the stack.
std::size_t compactLength(std::string_view text) {
  std::size_t length = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      ++length;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      ++length;
      inString = c == '"';
    }
  }
  return length;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parseErrorText(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    auto close = text.find("] ");
    if (close != std::string::npos)
      text.erase(0, close + 2);
  }
  return text;
}

// The text at `key` of `object`, or empty. A value of another kind is noted.
std::string textMember(const json& object,
                       const char* key,
                       const std::string& where,
                       std::vector<std::string>& notes) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return {};
  if (!it->is_string()) {
    notes.push_back(where + " \"" + key + "\" is " + describe(*it) +
                    "; it must be text, so it is not shown.");
    return {};
  }
  return it->get<std::string>();
}

bool isIntegerOne(const json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer())
    return value.get<std::int64_t>() == 1;
  return false;
}

}  // namespace

PayloadCheck checkPayload(std::string_view bytes) {
  PayloadCheck check;

  if (bytes.empty()) {
    check.error =
        "The payload is empty. A push payload is a JSON object such as "
        "{\"aps\":{\"alert\":\"Hello\"}}.";
    return check;
  }

  json payload = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (bytes.size() > kMaxPayloadBytes) {
    check.error = "The payload is " + std::to_string(bytes.size()) +
                  " bytes; a push payload may be at most " + std::to_string(kMaxPayloadBytes) +
                  " bytes, counted as sent (white space included).";
    if (!payload.is_discarded()) {
      std::size_t compact = compactLength(bytes);
      if (compact <= kMaxPayloadBytes) {
        check.error += " Without white space it is " + std::to_string(compact) +
                       " bytes and would fit: send it compact.";
      } else {
        check.error += " Even without white space it is " + std::to_string(compact) +
                       " bytes: send less, for example an identifier the extension looks up "
                       "instead of the data itself.";
      }
    }
    return check;
  }
  if (payload.is_discarded()) {
    try {
      json reparsed = json::parse(bytes.begin(), bytes.end());
      check.error = "The payload is not valid JSON" +
                    std::string(reparsed.is_discarded() ? "." : " (it holds a discarded value).");
    } catch (const std::exception& e) {
      check.error = "The payload is not valid JSON: " + parseErrorText(e) + ".";
    }
    return check;
  }
  if (!payload.is_object()) {
    check.error = "The payload is " + kindOf(payload) +
                  ", not a JSON object. A push payload is an object such as "
                  "{\"aps\":{\"alert\":\"Hello\"}}.";
    return check;
  }
  auto apsField = payload.find("aps");
  if (apsField == payload.end()) {
    check.error =
        "The payload has no \"aps\" dictionary; the device needs one, such as "
        "\"aps\":{\"alert\":\"Hello\"}.";
    return check;
  }
  if (!apsField->is_object()) {
    check.error = "The payload's \"aps\" is " + describe(*apsField) +
                  "; it must be a dictionary, such as \"aps\":{\"alert\":\"Hello\"}.";
    return check;
  }
  const json& aps = *apsField;

  auto content = std::make_shared<UNMutableNotificationContent>();
  bool hasAlert = false;
  if (auto alert = aps.find("alert"); alert != aps.end()) {
    if (alert->is_string()) {
      content->setBody(alert->get<std::string>());
      hasAlert = !content->body().empty();
    } else if (alert->is_object()) {
      content->setTitle(textMember(*alert, "title", "aps.alert", check.notes));
      content->setSubtitle(textMember(*alert, "subtitle", "aps.alert", check.notes));
      content->setBody(textMember(*alert, "body", "aps.alert", check.notes));
      hasAlert =
          !content->title().empty() || !content->subtitle().empty() || !content->body().empty();
      for (const char* key : {"loc-key", "title-loc-key", "subtitle-loc-key"}) {
        if (alert->contains(key)) {
          check.notes.push_back(std::string("aps.alert \"") + key +
                                "\" names a text in the app's localised strings, which are not "
                                "read here; only \"title\", \"subtitle\" and \"body\" are shown.");
        }
      }
    } else if (!alert->is_null()) {
      check.notes.push_back("aps \"alert\" is " + describe(*alert) +
                            "; it must be text or a dictionary, so nothing of it is shown.");
    }
  }
  if (auto badge = aps.find("badge"); badge != aps.end() && !badge->is_null()) {
    if (badge->is_number_integer() &&
        (!badge->is_number_unsigned() ||
         badge->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      content->setBadge(badge->get<std::int64_t>());
    } else {
      check.notes.push_back("aps \"badge\" is " + describe(*badge) +
                            "; it must be an integer, so the badge is left as it was.");
    }
  }
  if (auto sound = aps.find("sound"); sound != aps.end() && !sound->is_null()) {
    if (sound->is_string()) {
      content->setSound(sound->get<std::string>());
    } else if (sound->is_object()) {
      std::string name = textMember(*sound, "name", "aps.sound", check.notes);
      if (!name.empty())
        content->setSound(name);
    } else {
      check.notes.push_back("aps \"sound\" is " + describe(*sound) +
                            "; it must be text or a dictionary with a \"name\", so no sound "
                            "plays.");
    }
  }
  content->setThreadIdentifier(textMember(aps, "thread-id", "aps", check.notes));
  content->setCategoryIdentifier(textMember(aps, "category", "aps", check.notes));
  content->setUserInfo(userInfoFromJSON(payload));

  if (auto target = payload.find("Simulator Target Bundle");
      target != payload.end() && target->is_string()) {
    check.simulatorTargetBundle = target->get<std::string>();
  }

  auto mutableContent = aps.find("mutable-content");
  if (mutableContent == aps.end()) {
    check.notRunReason =
        "The payload's \"aps\" has no \"mutable-content\": 1, so the notification service "
        "extension is not asked to change it. Add \"mutable-content\": 1 to \"aps\".";
  } else if (!isIntegerOne(*mutableContent)) {
    check.notRunReason = "The payload's \"aps\" \"mutable-content\" is " +
                         describe(*mutableContent) +
                         "; only the integer 1 lets the notification service extension change "
                         "the notification. Write \"mutable-content\": 1.";
  } else if (!hasAlert) {
    check.notRunReason =
        "The payload's \"aps\" has no alert with something to show (a non-empty \"alert\" text, "
        "or an \"alert\" dictionary with a \"title\", \"subtitle\" or \"body\"); the extension "
        "only runs for notifications the user sees.";
  } else {
    check.runsExtension = true;
  }

  check.payload = std::move(payload);
  check.content = std::move(content);
  return check;
}

std::string attachmentURLText(const nlohmann::json& payload) {
  if (!payload.is_object())
    return {};
  auto ab = payload.find("ab");
  if (ab == payload.end() || !ab->is_object())
    return {};
  auto att = ab->find("att");
  if (att == ab->end() || !att->is_object())
    return {};
  auto url = att->find("url");
  if (url == att->end() || !url->is_string())
    return {};
  return url->get<std::string>();
}
