// The payload check on its own, one row per payload: what the device refuses,
// what it shows (localised alerts included), whether it is displayed at all,
// whether the extension runs, and that every key it knows but this host does
// not model is named in a note rather than dropped.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "device/PayloadCheck.h"
#include "protocol/Content.h"

using namespace device;

namespace {

using nlohmann::json;

enum class Outcome { kRefused, kRuns, kNotRun, kNotDisplayed };

struct CheckCase {
  std::string name;
  std::string payload;
  // The app's strings as old-style text; none when empty.
  std::string strings;
  Outcome outcome;
  // Members of contentFields() the content must have (not for kRefused).
  json content;
  // In the error (kRefused), else in the reason the extension does not run
  // or in one of the notes.
  std::string says;

  CheckCase(std::string name,
            std::string payload,
            std::string strings,
            Outcome outcome,
            json content = json::object(),
            std::string says = "")
      : name(std::move(name)),
        payload(std::move(payload)),
        strings(std::move(strings)),
        outcome(outcome),
        content(std::move(content)),
        says(std::move(says)) {}
};
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

// What the content shows, as JSON, to compare with a row.
json contentFields(const UNNotificationContent& content) {
  auto badge = content.badge();
  auto sound = content.sound();
  auto volume = content.soundVolume();
  return {{"title", content.title()},
          {"subtitle", content.subtitle()},
          {"body", content.body()},
          {"badge", badge ? json(*badge) : json(nullptr)},
          {"sound", sound ? json(*sound) : json(nullptr)},
          {"soundIsCritical", content.soundIsCritical()},
          {"soundVolume", volume ? json(*volume) : json(nullptr)},
          {"interruptionLevel", interruptionLevelName(content.interruptionLevel())},
          {"relevanceScore", content.relevanceScore()},
          {"filterCriteria", content.filterCriteria()},
          {"targetContentIdentifier", content.targetContentIdentifier()},
          {"threadIdentifier", content.threadIdentifier()},
          {"categoryIdentifier", content.categoryIdentifier()}};
}

class PayloadCheckTable : public testing::TestWithParam<CheckCase> {};

TEST_P(PayloadCheckTable, ShowsRunsOrRefusesAsTheDeviceDoes) {
  const CheckCase& c = GetParam();
  std::optional<AppStrings> strings;
  if (!c.strings.empty()) {
    std::string error;
    strings = AppStrings::parse(c.strings, "Localizable.strings", &error);
    ASSERT_TRUE(strings) << error;
  }
  PayloadCheck check = checkPayload(c.payload, strings ? &*strings : nullptr);
  if (c.outcome == Outcome::kRefused) {
    ASSERT_FALSE(check.ok()) << "accepted";
    EXPECT_NE(check.error.find(c.says), std::string::npos) << check.error;
    return;
  }
  ASSERT_TRUE(check.ok()) << check.error;
  EXPECT_EQ(check.runsExtension, c.outcome == Outcome::kRuns) << check.notRunReason;
  EXPECT_EQ(check.displayed, c.outcome != Outcome::kNotDisplayed) << check.notRunReason;
  EXPECT_EQ(check.notRunReason.empty(), c.outcome == Outcome::kRuns) << check.notRunReason;
  json shown = contentFields(*check.content);
  for (const auto& [key, value] : c.content.items())
    EXPECT_EQ(shown[key], value) << key;
  if (!c.says.empty()) {
    std::string said = check.notRunReason;
    for (const auto& note : check.notes)
      said += "\n" + note;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

const std::string kStrings =
    "\"GREETING\" = \"Hello %@\";\n"
    "\"SENT\" = \"%2$@ sent %1$@\";\n"
    "\"TITLE\" = \"New message\";\n"
    "\"SUB\" = \"from %@\";\n";

std::string aps(const std::string& members) {
  return "{\"aps\":{" + members + "}}";
}

INSTANTIATE_TEST_SUITE_P(
    Payloads,
    PayloadCheckTable,
    testing::Values(
        // Localised alerts are alerts: the extension runs on them.
        CheckCase{"LocKeyFromStrings",
                  aps(R"("alert":{"loc-key":"GREETING","loc-args":["Ann"]},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", "Hello Ann"}}},
        CheckCase{
            "AllThreeLocKeys",
            aps(R"("alert":{"title-loc-key":"TITLE","subtitle-loc-key":"SUB",)"
                R"("subtitle-loc-args":["Ann"],"loc-key":"SENT",)"
                R"("loc-args":["a photo","Ann"]},"mutable-content":1)"),
            kStrings, Outcome::kRuns,
            json{{"title", "New message"}, {"subtitle", "from Ann"}, {"body", "Ann sent a photo"}}},
        CheckCase{"TitleLocKeyOnly",
                  aps(R"("alert":{"title-loc-key":"TITLE"},"mutable-content":1)"), kStrings,
                  Outcome::kRuns, json{{"title", "New message"}, {"body", ""}}},
        CheckCase{"LocKeyWithoutStringsShowsTheKey",
                  aps(R"("alert":{"loc-key":"Hi %@ and %@","loc-args":["Ann","Bo"]},)"
                      R"("mutable-content":1)"),
                  "", Outcome::kRuns, json{{"body", "Hi Ann and Bo"}}, "none were given"},
        CheckCase{"LocKeyNotInStringsShowsTheKey",
                  aps(R"("alert":{"loc-key":"MISSING %@","loc-args":["x"]},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", "MISSING x"}},
                  "not in the app's strings (Localizable.strings)"},
        CheckCase{"LocKeyWinsOverBody",
                  aps(R"("alert":{"body":"plain","loc-key":"TITLE"},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", "New message"}},
                  "the localised text is shown"},
        CheckCase{"TooFewLocArgs",
                  aps(R"("alert":{"loc-key":"SENT","loc-args":["a photo"]},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", " sent a photo"}},
                  "asks for argument 2 but \"loc-args\" has 1"},
        CheckCase{"LocArgsNotAList",
                  aps(R"("alert":{"loc-key":"GREETING","loc-args":"Ann"},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", "Hello "}}, "must be a list of texts"},
        CheckCase{"LocArgNumberFilledAsWritten",
                  aps(R"("alert":{"loc-key":"GREETING","loc-args":[42]},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", "Hello 42"}}, "filled in as written"},
        CheckCase{"LocKeyNotText", aps(R"("alert":{"loc-key":7,"body":"b"},"mutable-content":1)"),
                  kStrings, Outcome::kRuns, json{{"body", "b"}}, "it must be text naming one"},
        CheckCase{"LocKeyEmptyInStringsIsNoAlert",
                  aps(R"("alert":{"loc-key":"EMPTY"},"sound":"default","mutable-content":1)"),
                  "\"EMPTY\" = \"\";", Outcome::kNotRun, json{{"body", ""}},
                  "no alert with something to show"},
        CheckCase{"LocArgsWithoutKey",
                  aps(R"("alert":{"body":"b","loc-args":["x"]},"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"body", "b"}}, "has no \"loc-key\" to fill in"},
        CheckCase{"LaunchImageNoted",
                  aps(R"("alert":{"body":"b","launch-image":"x.png"},"mutable-content":1)"), "",
                  Outcome::kRuns, json::object(), "\"launch-image\""},

        // A background push is not displayed.
        CheckCase{"OnlyContentAvailable", aps(R"("content-available":1)"), "",
                  Outcome::kNotDisplayed, json{{"body", ""}, {"badge", nullptr}},
                  "a background update for the app"},
        CheckCase{"EmptyAps", aps(""), "", Outcome::kNotDisplayed, json::object(),
                  "no alert, sound or badge"},
        CheckCase{"MutableContentWithoutAlertSoundOrBadge",
                  aps(R"("mutable-content":1,"content-available":1)"), "", Outcome::kNotDisplayed,
                  json::object(), "nothing is displayed"},
        CheckCase{"EmptyAlertText", aps(R"("alert":"","mutable-content":1)"), "",
                  Outcome::kNotDisplayed},
        CheckCase{"BadgeOnlyIsDisplayed", aps(R"("badge":3)"), "", Outcome::kNotRun,
                  json{{"badge", 3}}, "no \"mutable-content\": 1"},
        CheckCase{"SoundOnlyIsDisplayed", aps(R"("sound":"default","mutable-content":1)"), "",
                  Outcome::kNotRun, json{{"sound", "default"}}, "no alert with something"},
        CheckCase{"ContentAvailableBesideAnAlert",
                  aps(R"("alert":"a","content-available":1,"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"body", "a"}}, "also wakes the app in the background"},

        // "badge": 0 clears the badge.
        CheckCase{"BadgeZeroClears", aps(R"("alert":"a","badge":0,"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"badge", 0}}, "0 clears the app's badge"},
        CheckCase{"BadgeZeroAloneIsDisplayed", aps(R"("badge":0)"), "", Outcome::kNotRun,
                  json{{"badge", 0}}, "0 clears the app's badge"},

        // Keys carried into the content.
        CheckCase{"InterruptionLevels",
                  aps(R"("alert":"a","interruption-level":"time-sensitive","mutable-content":1)"),
                  "", Outcome::kRuns, json{{"interruptionLevel", "time-sensitive"}}},
        CheckCase{"InterruptionLevelPassive",
                  aps(R"("alert":"a","interruption-level":"passive","mutable-content":1)"), "",
                  Outcome::kRuns, json{{"interruptionLevel", "passive"}}},
        CheckCase{"InterruptionLevelCritical",
                  aps(R"("alert":"a","interruption-level":"critical","mutable-content":1)"), "",
                  Outcome::kRuns, json{{"interruptionLevel", "critical"}},
                  "critical alerts entitlement"},
        CheckCase{"InterruptionLevelUnknown",
                  aps(R"("alert":"a","interruption-level":"urgent","mutable-content":1)"), "",
                  Outcome::kRuns, json{{"interruptionLevel", "active"}}, "stays \"active\""},
        CheckCase{"InterruptionLevelNotText",
                  aps(R"("alert":"a","interruption-level":2,"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"interruptionLevel", "active"}}, "is the integer 2"},
        CheckCase{"RelevanceScore",
                  aps(R"("alert":"a","relevance-score":0.75,"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"relevanceScore", 0.75}}},
        CheckCase{"RelevanceScoreOne", aps(R"("alert":"a","relevance-score":1)"), "",
                  Outcome::kNotRun, json{{"relevanceScore", 1.0}}},
        CheckCase{"RelevanceScoreOutOfRange",
                  aps(R"("alert":"a","relevance-score":7,"mutable-content":1)"), "", Outcome::kRuns,
                  json{{"relevanceScore", 0.0}}, "a number from 0 to 1"},
        CheckCase{"RelevanceScoreText",
                  aps(R"("alert":"a","relevance-score":"0.5","mutable-content":1)"), "",
                  Outcome::kRuns, json{{"relevanceScore", 0.0}}, "the text \"0.5\""},
        CheckCase{"FilterCriteriaAndTargetContent",
                  aps(R"("alert":"a","filter-criteria":"work","target-content-id":"chat-7",)"
                      R"("mutable-content":1)"),
                  "", Outcome::kRuns,
                  json{{"filterCriteria", "work"}, {"targetContentIdentifier", "chat-7"}}},
        CheckCase{"TargetContentNotText",
                  aps(R"("alert":"a","target-content-id":["x"],"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"targetContentIdentifier", ""}},
                  "\"target-content-id\" is a list"},
        CheckCase{"CriticalSound",
                  aps(R"("alert":"a","sound":{"name":"siren.caf","critical":1,"volume":0.5},)"
                      R"("mutable-content":1)"),
                  "", Outcome::kRuns,
                  json{{"sound", "siren.caf"}, {"soundIsCritical", true}, {"soundVolume", 0.5}},
                  "plays even when the device is muted"},
        CheckCase{"VolumeOfANonCriticalSound",
                  aps(R"("alert":"a","sound":{"name":"default","volume":0.5},)"
                      R"("mutable-content":1)"),
                  "", Outcome::kRuns,
                  json{{"sound", "default"}, {"soundIsCritical", false}, {"soundVolume", nullptr}},
                  "applies to a critical sound only"},
        CheckCase{"CriticalSoundVolumeOutOfRange",
                  aps(R"("alert":"a","sound":{"name":"default","critical":1,"volume":2},)"
                      R"("mutable-content":1)"),
                  "", Outcome::kRuns, json{{"soundIsCritical", true}, {"soundVolume", nullptr}},
                  "a number from 0 to 1"},
        CheckCase{"CriticalSoundNotOne",
                  aps(R"("alert":"a","sound":{"name":"default","critical":"yes"},)"
                      R"("mutable-content":1)"),
                  "", Outcome::kRuns, json{{"soundIsCritical", false}},
                  "only 1 makes the sound critical"},
        CheckCase{"SoundDictionaryWithoutName",
                  aps(R"("alert":"a","sound":{"critical":1},"mutable-content":1)"), "",
                  Outcome::kRuns, json{{"sound", nullptr}}, "no \"name\" text"},
        CheckCase{"LiveActivityKeyNoted",
                  aps(R"("alert":"a","content-state":{},"event":"update","mutable-content":1)"), "",
                  Outcome::kRuns, json::object(), "Live Activity"},

        // "mutable-content": the value 1, whichever way it is written.
        CheckCase{"MutableContentTrue", aps(R"("alert":"a","mutable-content":true)"), "",
                  Outcome::kRuns},
        CheckCase{"MutableContentOnePointZero", aps(R"("alert":"a","mutable-content":1.0)"), "",
                  Outcome::kRuns},
        CheckCase{"MutableContentZero", aps(R"("alert":"a","mutable-content":0)"), "",
                  Outcome::kNotRun, json::object(), "is the integer 0"},
        CheckCase{"MutableContentFalse", aps(R"("alert":"a","mutable-content":false)"), "",
                  Outcome::kNotRun, json::object(), "false (a boolean)"},
        CheckCase{"MutableContentTwo", aps(R"("alert":"a","mutable-content":2)"), "",
                  Outcome::kNotRun, json::object(), "only the value 1"},
        CheckCase{"MutableContentText", aps(R"("alert":"a","mutable-content":"1")"), "",
                  Outcome::kNotRun, json::object(), "the text \"1\""},

        // "Simulator Target Bundle" must be text.
        CheckCase{"SimulatorTargetBundleNumber",
                  R"({"aps":{"alert":"a"},"Simulator Target Bundle":1})", "", Outcome::kRefused,
                  json::object(), "\"Simulator Target Bundle\" is the integer 1; it must be text"},
        CheckCase{"SimulatorTargetBundleNull",
                  R"({"aps":{"alert":"a"},"Simulator Target Bundle":null})", "", Outcome::kRefused,
                  json::object(), "is null; it must be text"},
        CheckCase{"SimulatorTargetBundleList",
                  R"({"aps":{"alert":"a"},"Simulator Target Bundle":["com.example.app"]})", "",
                  Outcome::kRefused, json::object(), "is a list; it must be text"},
        CheckCase{"SimulatorTargetBundleText",
                  R"({"aps":{"alert":"a"},"Simulator Target Bundle":"com.example.app"})", "",
                  Outcome::kNotRun, json{{"body", "a"}}}),
    [](const auto& info) { return info.param.name; });

// The content crosses the line protocol to the extension and back: every
// member the payload check sets survives the trip.
TEST_P(PayloadCheckTable, ContentCrossesTheLineUnchanged) {
  const CheckCase& c = GetParam();
  if (c.outcome == Outcome::kRefused)
    return;
  std::optional<AppStrings> strings;
  if (!c.strings.empty())
    strings = AppStrings::parse(c.strings, "Localizable.strings", nullptr);
  PayloadCheck check = checkPayload(c.payload, strings ? &*strings : nullptr);
  ASSERT_TRUE(check.ok()) << check.error;
  json line = json::parse(protocol::line(protocol::contentToJSON(*check.content)));
  auto back = protocol::contentFromJSON(line);
  EXPECT_EQ(contentFields(*back), contentFields(*check.content)) << line.dump();
}

struct BadContentCase {
  std::string name;
  json members;
  std::string message;
};
void PrintTo(const BadContentCase& c, std::ostream* os) {
  *os << c.name;
}

class BadContentLine : public testing::TestWithParam<BadContentCase> {};

TEST_P(BadContentLine, IsRefusedNamingTheMember) {
  json content{{"title", "t"}};
  content.update(GetParam().members);
  try {
    protocol::contentFromJSON(content);
    FAIL() << "read " << content.dump();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Members,
    BadContentLine,
    testing::Values(
        BadContentCase{"LevelUnknown", {{"interruptionLevel", "urgent"}}, "\"interruptionLevel\""},
        BadContentCase{"LevelNumber", {{"interruptionLevel", 1}}, "\"interruptionLevel\""},
        BadContentCase{"ScoreAboveOne", {{"relevanceScore", 1.5}}, "\"relevanceScore\""},
        BadContentCase{"ScoreText", {{"relevanceScore", "0.5"}}, "\"relevanceScore\""},
        BadContentCase{"VolumeBelowZero", {{"soundVolume", -0.1}}, "\"soundVolume\""},
        BadContentCase{"CriticalNumber", {{"soundIsCritical", 1}}, "\"soundIsCritical\""},
        BadContentCase{"FilterNumber", {{"filterCriteria", 3}}, "\"filterCriteria\""},
        BadContentCase{"TargetList",
                       {{"targetContentIdentifier", json::array()}},
                       "\"targetContentIdentifier\""}),
    [](const auto& info) { return info.param.name; });

struct TargetCase {
  std::string name;
  std::string target;
  std::string extensionIdentifier;
  bool warns;
};
void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class SimulatorTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(SimulatorTarget, WarnsWhenItNamesAnotherApp) {
  const TargetCase& c = GetParam();
  std::string warning = simulatorTargetWarning(c.target, c.extensionIdentifier);
  EXPECT_EQ(!warning.empty(), c.warns) << warning;
  if (c.warns) {
    EXPECT_NE(warning.find("\"" + c.target + "\""), std::string::npos) << warning;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets,
    SimulatorTarget,
    testing::Values(TargetCase{"ItsOwnApp", "com.example.app", "com.example.app.notify", false},
                    TargetCase{"AnotherApp", "com.example.other", "com.example.app.notify", true},
                    TargetCase{"TheExtensionItself", "com.example.app.notify",
                               "com.example.app.notify", true},
                    TargetCase{"APrefixOfTheApp", "com.example", "com.example.app.notify", true},
                    TargetCase{"NoTarget", "", "com.example.app.notify", false},
                    TargetCase{"NoExtensionIdentifier", "com.example.app", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
