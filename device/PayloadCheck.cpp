#include "device/PayloadCheck.h"

#include "content/UserInfoJSON.h"

namespace device {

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

// A device reads the payload into numbers of one kind, where true, 1 and
// 1.0 are the same value.
bool isOne(const json& value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer())
    return value.get<std::int64_t>() == 1;
  if (value.is_number_float())
    return value.get<double>() == 1.0;
  return false;
}
bool isZero(const json& value) {
  if (value.is_boolean())
    return !value.get<bool>();
  return value.is_number() && value.get<double>() == 0.0;
}

// Keys of "aps" the device knows for other kinds of push than an app's
// notification, and of "alert" for things there is no screen for here.
struct UnmodelledKey {
  const char* key;
  const char* what;
};
constexpr UnmodelledKey kUnmodelledApsKeys[] = {
    {"url-args", "fills a website push's URL"},
    {"timestamp", "belongs to a Live Activity update"},
    {"event", "belongs to a Live Activity update"},
    {"content-state", "belongs to a Live Activity update"},
    {"stale-date", "belongs to a Live Activity update"},
    {"dismissal-date", "belongs to a Live Activity update"},
    {"attributes-type", "starts a Live Activity"},
    {"attributes", "starts a Live Activity"},
};
constexpr UnmodelledKey kUnmodelledAlertKeys[] = {
    {"launch-image", "names the image shown while the app launches"},
    {"action-loc-key", "names the text of the alert's action button"},
    {"action", "names the alert's action"},
};

// The texts of a "…-loc-args" value; the kinds it may not have are noted.
std::vector<std::string> locArgs(const json& alert,
                                 const char* key,
                                 std::vector<std::string>& notes) {
  std::vector<std::string> args;
  auto it = alert.find(key);
  if (it == alert.end() || it->is_null())
    return args;
  if (!it->is_array()) {
    notes.push_back(std::string("aps.alert \"") + key + "\" is " + describe(*it) +
                    "; it must be a list of texts, so no argument is filled in.");
    return args;
  }
  std::size_t index = 0;
  for (const auto& item : *it) {
    ++index;
    if (item.is_string()) {
      args.push_back(item.get<std::string>());
    } else if (item.is_number() || item.is_boolean()) {
      args.push_back(item.dump());
      notes.push_back(std::string("aps.alert \"") + key + "\" item " + std::to_string(index) +
                      " is " + describe(item) + ", not text; it is filled in as written.");
    } else {
      args.emplace_back();
      notes.push_back(std::string("aps.alert \"") + key + "\" item " + std::to_string(index) +
                      " is " + describe(item) + ", not text; it is filled in as empty.");
    }
  }
  return args;
}

// The alert dictionary's title, subtitle and body: each from its
// "…-loc-key" when there is one (looked up in `strings`, else the key
// itself, as a device shows a key it cannot find), else from its text.
void readAlert(const json& alert,
               const AppStrings* strings,
               UNMutableNotificationContent& content,
               std::vector<std::string>& notes) {
  struct Part {
    const char* text;
    const char* locKey;
    const char* locArgs;
    void (UNMutableNotificationContent::*set)(std::string);
  };
  static constexpr Part kParts[] = {
      {"title", "title-loc-key", "title-loc-args", &UNMutableNotificationContent::setTitle},
      {"subtitle", "subtitle-loc-key", "subtitle-loc-args",
       &UNMutableNotificationContent::setSubtitle},
      {"body", "loc-key", "loc-args", &UNMutableNotificationContent::setBody},
  };
  for (const Part& part : kParts) {
    std::string text = textMember(alert, part.text, "aps.alert", notes);
    auto key = alert.find(part.locKey);
    if (key == alert.end() || key->is_null()) {
      if (alert.contains(part.locArgs))
        notes.push_back(std::string("aps.alert \"") + part.locArgs + "\" has no \"" + part.locKey +
                        "\" to fill in, so it is not used.");
      (content.*part.set)(std::move(text));
      continue;
    }
    if (!key->is_string()) {
      notes.push_back(std::string("aps.alert \"") + part.locKey + "\" is " + describe(*key) +
                      "; it must be text naming one of the app's strings, so it is not used.");
      (content.*part.set)(std::move(text));
      continue;
    }
    std::string name = key->get<std::string>();
    std::optional<std::string> format = strings ? strings->lookup(name) : std::nullopt;
    if (!format) {
      notes.push_back(std::string("aps.alert \"") + part.locKey + "\" \"" + name + "\" is " +
                      (strings ? "not in the app's strings (" + strings->source() + ")"
                               : std::string("looked up in no strings (none were given)")) +
                      "; the key itself is shown, as a device shows a key it cannot find.");
      format = name;
    }
    std::vector<std::string> args = locArgs(alert, part.locArgs, notes);
    std::size_t missing = 0;
    std::string shown = formatLocalized(*format, args, &missing);
    if (missing > 0) {
      notes.push_back(std::string("aps.alert \"") + part.locKey + "\" \"" + name +
                      "\" asks for argument " + std::to_string(missing) + " but \"" + part.locArgs +
                      "\" has " + std::to_string(args.size()) +
                      "; the missing ones are shown empty.");
    }
    if (!text.empty()) {
      notes.push_back(std::string("aps.alert has both \"") + part.text + "\" and \"" + part.locKey +
                      "\"; the localised text is shown.");
    }
    (content.*part.set)(std::move(shown));
  }
  for (const auto& unmodelled : kUnmodelledAlertKeys) {
    if (alert.contains(unmodelled.key))
      notes.push_back(std::string("aps.alert \"") + unmodelled.key + "\" " + unmodelled.what +
                      ", which is not modelled here.");
  }
}

// A sound dictionary: "name", "critical" (1 for a critical sound) and
// "volume" (0 to 1, for a critical sound).
void readSoundDictionary(const json& sound,
                         UNMutableNotificationContent& content,
                         std::vector<std::string>& notes) {
  std::string name = textMember(sound, "name", "aps.sound", notes);
  if (name.empty()) {
    notes.push_back("aps.sound has no \"name\" text, so no sound plays.");
    return;
  }
  content.setSound(name);
  bool critical = false;
  if (auto it = sound.find("critical"); it != sound.end() && !it->is_null()) {
    if (isOne(*it)) {
      critical = true;
      notes.push_back(
          "aps.sound \"critical\": 1 plays even when the device is muted; it needs the app's "
          "critical alerts entitlement on a device, which is not checked here.");
    } else if (!isZero(*it)) {
      notes.push_back("aps.sound \"critical\" is " + describe(*it) +
                      "; only 1 makes the sound critical, so it is not.");
    }
  }
  content.setSoundIsCritical(critical);
  if (auto it = sound.find("volume"); it != sound.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1) {
      notes.push_back("aps.sound \"volume\" is " + describe(*it) +
                      "; it must be a number from 0 to 1, so the system's volume is used.");
    } else if (!critical) {
      notes.push_back(
          "aps.sound \"volume\" applies to a critical sound only; this one is not critical, "
          "so it plays at the system's volume.");
    } else {
      content.setSoundVolume(it->get<double>());
    }
  }
}

}  // namespace

PayloadCheck checkPayload(std::string_view bytes, const AppStrings* strings) {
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
  std::vector<std::string>& notes = check.notes;
  bool hasAlert = false;
  if (auto alert = aps.find("alert"); alert != aps.end()) {
    if (alert->is_string()) {
      content->setBody(alert->get<std::string>());
    } else if (alert->is_object()) {
      readAlert(*alert, strings, *content, notes);
    } else if (!alert->is_null()) {
      notes.push_back("aps \"alert\" is " + describe(*alert) +
                      "; it must be text or a dictionary, so nothing of it is shown.");
    }
    hasAlert =
        !content->title().empty() || !content->subtitle().empty() || !content->body().empty();
  }
  if (auto badge = aps.find("badge"); badge != aps.end() && !badge->is_null()) {
    if (badge->is_number_integer() &&
        (!badge->is_number_unsigned() ||
         badge->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      content->setBadge(badge->get<std::int64_t>());
      if (*content->badge() == 0)
        notes.push_back("aps \"badge\" 0 clears the app's badge.");
    } else {
      notes.push_back("aps \"badge\" is " + describe(*badge) +
                      "; it must be an integer, so the badge is left as it was.");
    }
  }
  if (auto sound = aps.find("sound"); sound != aps.end() && !sound->is_null()) {
    if (sound->is_string()) {
      content->setSound(sound->get<std::string>());
    } else if (sound->is_object()) {
      readSoundDictionary(*sound, *content, notes);
    } else {
      notes.push_back("aps \"sound\" is " + describe(*sound) +
                      "; it must be text or a dictionary with a \"name\", so no sound plays.");
    }
  }
  content->setThreadIdentifier(textMember(aps, "thread-id", "aps", notes));
  content->setCategoryIdentifier(textMember(aps, "category", "aps", notes));
  if (auto level = aps.find("interruption-level"); level != aps.end() && !level->is_null()) {
    auto named =
        level->is_string() ? interruptionLevelNamed(level->get<std::string>()) : std::nullopt;
    if (named) {
      content->setInterruptionLevel(*named);
      if (*named == UNNotificationInterruptionLevel::critical) {
        notes.push_back(
            "aps \"interruption-level\" \"critical\" needs the app's critical alerts "
            "entitlement on a device, which is not checked here.");
      }
    } else {
      notes.push_back("aps \"interruption-level\" is " + describe(*level) +
                      "; it must be \"passive\", \"active\", \"time-sensitive\" or "
                      "\"critical\", so the level stays \"active\".");
    }
  }
  if (auto score = aps.find("relevance-score"); score != aps.end() && !score->is_null()) {
    if (score->is_number() && score->get<double>() >= 0 && score->get<double>() <= 1) {
      content->setRelevanceScore(score->get<double>());
    } else {
      notes.push_back("aps \"relevance-score\" is " + describe(*score) +
                      "; it must be a number from 0 to 1, so the score stays 0.");
    }
  }
  content->setFilterCriteria(textMember(aps, "filter-criteria", "aps", notes));
  content->setTargetContentIdentifier(textMember(aps, "target-content-id", "aps", notes));
  bool background = false;
  if (auto available = aps.find("content-available");
      available != aps.end() && !available->is_null()) {
    if (isOne(*available))
      background = true;
    else if (!isZero(*available))
      notes.push_back("aps \"content-available\" is " + describe(*available) +
                      "; only 1 asks for a background update.");
  }
  for (const auto& [key, value] : aps.items()) {
    for (const auto& unmodelled : kUnmodelledApsKeys) {
      if (key == unmodelled.key)
        notes.push_back("aps \"" + key + "\" " + unmodelled.what + ", which is not modelled here.");
    }
  }
  content->setUserInfo(userInfoFromJSON(payload));

  if (auto target = payload.find("Simulator Target Bundle"); target != payload.end()) {
    if (!target->is_string()) {
      check.error = "The payload's \"Simulator Target Bundle\" is " + describe(*target) +
                    "; it must be text: the bundle identifier of the app the push is for, "
                    "such as \"com.example.app\".";
      return check;
    }
    check.simulatorTargetBundle = target->get<std::string>();
  }

  check.displayed = hasAlert || content->badge() || content->sound();
  auto mutableContent = aps.find("mutable-content");
  if (!check.displayed) {
    check.notRunReason =
        "The payload's \"aps\" has no alert, sound or badge, so it is " +
        std::string(background ? "a background update for the app"
                               : "not a notification the user sees") +
        " and nothing is displayed; the notification service extension only runs for alerts.";
    if (background)
      notes.push_back(
          "aps \"content-available\": 1 wakes the app in the background, which is "
          "not modelled here.");
  } else if (mutableContent == aps.end()) {
    check.notRunReason =
        "The payload's \"aps\" has no \"mutable-content\": 1, so the notification service "
        "extension is not asked to change it. Add \"mutable-content\": 1 to \"aps\".";
  } else if (!isOne(*mutableContent)) {
    check.notRunReason = "The payload's \"aps\" \"mutable-content\" is " +
                         describe(*mutableContent) +
                         "; only the value 1 lets the notification service extension change "
                         "the notification. Write \"mutable-content\": 1.";
  } else if (!hasAlert) {
    check.notRunReason =
        "The payload's \"aps\" has no alert with something to show (a non-empty \"alert\" text, "
        "or an \"alert\" dictionary with a \"title\", \"subtitle\" or \"body\" or their "
        "\"…-loc-key\"); the extension only runs for notifications the user sees.";
  } else {
    check.runsExtension = true;
  }
  if (background && check.displayed)
    notes.push_back(
        "aps \"content-available\": 1 also wakes the app in the background, which is "
        "not modelled here.");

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

std::string simulatorTargetWarning(const std::string& targetBundle,
                                   const std::string& extensionBundleIdentifier) {
  if (targetBundle.empty() || extensionBundleIdentifier.empty())
    return {};
  // An app extension's identifier is its app's followed by a name of its own.
  auto dot = extensionBundleIdentifier.rfind('.');
  std::string app =
      dot == std::string::npos ? std::string() : extensionBundleIdentifier.substr(0, dot);
  if (targetBundle == app)
    return {};
  return "The payload's \"Simulator Target Bundle\" is \"" + targetBundle +
         "\", but the extension bundle (" + extensionBundleIdentifier + ") belongs to " +
         (app.empty() ? std::string("no app") : "the app \"" + app + "\"") +
         ": a simulator delivers this push to " + targetBundle +
         " and runs that app's extension, not this one.";
}

}  // namespace device
