// Payloads a device shows in its own ways, through notification-host running
// the real extension bundle against a loopback server, one table: localised
// alerts (with the app's strings in each format, or without them), a
// background push, "badge": 0, the keys carried through the extension and
// back, the ways of writing "mutable-content": 1, and simulator files meant
// for another app. Each row checks the exit status, the JSON report and,
// where it matters, the summary; nothing may be left in TMPDIR.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Stand for the loopback server's address and the test's folder in payloads
// and arguments.
constexpr std::string_view kServer = "SERVER";
constexpr std::string_view kWork = "WORK";

struct DeviceCase {
  std::string name;
  std::string payload;
  // Files written into the test's folder first: (relative name, bytes).
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> arguments;
  int exitCode;
  // Members the JSON report must have as given (top level; "extension"
  // members under "extension").
  json report;
  // The number of attachments shown; -1 for any.
  int attachments;
  // In the JSON report (or, for a non-zero exit, in stderr).
  std::string says;
  // In the summary printed without --json; not checked when empty.
  std::string summary;

  DeviceCase(std::string name,
             std::string payload,
             std::vector<std::pair<std::string, std::string>> files,
             std::vector<std::string> arguments,
             int exitCode,
             json report,
             int attachments,
             std::string says = "",
             std::string summary = "")
      : name(std::move(name)),
        payload(std::move(payload)),
        files(std::move(files)),
        arguments(std::move(arguments)),
        exitCode(exitCode),
        report(std::move(report)),
        attachments(attachments),
        says(std::move(says)),
        summary(std::move(summary)) {}
};
void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string withAttachment(const std::string& aps) {
  return R"({"aps":{)" + aps + R"(},"ab":{"att":{"url":"SERVER/cat.jpg","type":"jpg"}}})";
}

const std::string kOldStyleStrings =
    "/* Alerts */\n"
    "\"PHOTO_TITLE\" = \"New photo\";\n"
    "\"PHOTO_BODY\" = \"%1$@ sent you %2$@\";\n";

std::string propertyListStrings(bool binary) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "PHOTO_TITLE", plist_new_string("New photo"));
  plist_dict_set_item(dict, "PHOTO_BODY", plist_new_string("%1$@ sent you %2$@"));
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary)
    plist_to_bin(dict, &bytes, &length);
  else
    plist_to_xml(dict, &bytes, &length);
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(dict);
  return out;
}

std::string utf16LittleEndian(const std::string& ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

const std::string kLocalizedPhoto =
    withAttachment(R"("alert":{"title-loc-key":"PHOTO_TITLE","loc-key":"PHOTO_BODY",)"
                   R"("loc-args":["Ann","a photo"]},"mutable-content":1)");
const json kPhotoShown{{"title", "New photo"},
                       {"body", "Ann sent you a photo"},
                       {"extension", {{"ran", true}, {"answered", "handler"}}}};

class DevicePayload : public testing::TestWithParam<DeviceCase> {
 protected:
  void SetUp() override {
    server_.server().Get("/cat.jpg", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test_support::jpegBytes(), "image/jpeg");
    });
    server_.start();
  }

  struct Run {
    int exitCode = -1;
    std::string out, err;
  };

  Run runHost(const fs::path& payloadFile, bool asJSON) {
    const DeviceCase& c = GetParam();
    std::vector<std::string> argv{QB_NOTIFICATION_HOST,
                                  "--store",
                                  (work_.path() / "store").string(),
                                  "--time-limit",
                                  "10",
                                  "--grace",
                                  "1"};
    if (asJSON)
      argv.push_back("--json");
    for (std::string argument : c.arguments) {
      replaceAll(argument, kWork, work_.path().string());
      argv.push_back(argument);
    }
    argv.push_back(payloadFile.string());
    test_support::ChildProcess host(argv, {{"TMPDIR", tmp_.path().string()}});
    Run run;
    auto status = host.waitForExit(60s);
    EXPECT_TRUE(status) << "notification-host did not end";
    EXPECT_TRUE(host.outputEnded(10s));
    for (const auto& line : host.outputLines())
      run.out += line + "\n";
    for (const auto& line : host.logLines())
      run.err += line + "\n";
    if (status && WIFEXITED(*status))
      run.exitCode = WEXITSTATUS(*status);
    else if (status)
      ADD_FAILURE() << "notification-host " << test_support::describeWaitStatus(*status);
    return run;
  }

  test_support::LoopbackServer server_;
  test_support::TemporaryFolder work_;
  test_support::TemporaryFolder tmp_;
};

TEST_P(DevicePayload, IsShownAsOnADevice) {
  const DeviceCase& c = GetParam();
  std::string payload = c.payload;
  replaceAll(payload, kServer, server_.url(""));
  for (const auto& [name, bytes] : c.files) {
    fs::create_directories((work_.path() / name).parent_path());
    work_.write(name, bytes);
  }
  fs::path file = work_.write("payload.json", payload);

  Run run = runHost(file, true);
  ASSERT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  if (c.exitCode != 0) {
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  } else {
    json report = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out << run.err;
    for (const auto& [key, value] : c.report.items()) {
      if (key == "extension") {
        for (const auto& [member, expected] : value.items())
          EXPECT_EQ(report["extension"][member], expected) << "extension." << member;
      } else {
        EXPECT_EQ(report[key], value) << key;
      }
    }
    if (c.attachments >= 0) {
      EXPECT_EQ(report["attachments"].size(), static_cast<std::size_t>(c.attachments))
          << report["extension"];
    }
    if (!c.says.empty()) {
      EXPECT_NE(report.dump().find(c.says), std::string::npos) << report.dump(2);
    }
  }
  if (!c.summary.empty()) {
    Run summary = runHost(file, false);
    EXPECT_EQ(summary.exitCode, c.exitCode) << summary.err;
    EXPECT_NE(summary.out.find(c.summary), std::string::npos) << summary.out;
  }
  std::error_code ignored;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path(), ignored), {}), 0)
      << "something was left in TMPDIR";
}

INSTANTIATE_TEST_SUITE_P(
    Payloads,
    DevicePayload,
    testing::Values(
        // Localised alerts run the extension and show the app's text.
        DeviceCase{"LocalizedFromOldStyleStrings",
                   kLocalizedPhoto,
                   {{"Localizable.strings", kOldStyleStrings}},
                   {"--strings", "WORK/Localizable.strings"},
                   0,
                   kPhotoShown,
                   1,
                   "",
                   "Title       New photo"},
        DeviceCase{"LocalizedFromXMLPropertyList",
                   kLocalizedPhoto,
                   {{"Localizable.strings", propertyListStrings(false)}},
                   {"--strings", "WORK/Localizable.strings"},
                   0,
                   kPhotoShown,
                   1},
        DeviceCase{"LocalizedFromBinaryPropertyList",
                   kLocalizedPhoto,
                   {{"Localizable.strings", propertyListStrings(true)}},
                   {"--strings", "WORK/Localizable.strings"},
                   0,
                   kPhotoShown,
                   1},
        DeviceCase{"LocalizedFromAFolderInUTF16",
                   kLocalizedPhoto,
                   {{"en.lproj/Localizable.strings", utf16LittleEndian(kOldStyleStrings)},
                    {"en.lproj/Other.strings", "\"PHOTO_TITLE\" = \"not this one\";"}},
                   {"--strings", "WORK/en.lproj"},
                   0,
                   kPhotoShown,
                   1},
        DeviceCase{
            "LocalizedWithoutStringsShowsTheKey",
            kLocalizedPhoto,
            {},
            {},
            0,
            json{{"title", "PHOTO_TITLE"}, {"body", "PHOTO_BODY"}, {"extension", {{"ran", true}}}},
            1,
            "the key itself is shown"},
        DeviceCase{"LocalizedKeyWithArgumentsWithoutStrings",
                   withAttachment(R"("alert":{"loc-key":"%@ liked %@","loc-args":["Ann","it"]},)"
                                  R"("mutable-content":1)"),
                   {},
                   {},
                   0,
                   json{{"body", "Ann liked it"}, {"extension", {{"ran", true}}}},
                   1},
        DeviceCase{"StringsFileMissing",
                   kLocalizedPhoto,
                   {},
                   {"--strings", "WORK/none.strings"},
                   2,
                   json::object(),
                   -1,
                   "No such file or directory"},
        DeviceCase{"StringsFileBroken",
                   kLocalizedPhoto,
                   {{"Localizable.strings", "\"PHOTO_TITLE\" = \"New photo\"\n"}},
                   {"--strings", "WORK/Localizable.strings"},
                   2,
                   json::object(),
                   -1,
                   "line 2: expected \";\" after the value"},

        // A background push is not displayed, and that is not an error.
        DeviceCase{"BackgroundPushIsNotDisplayed",
                   R"({"aps":{"content-available":1},"ab":{"att":{"url":"SERVER/cat.jpg",)"
                   R"("type":"jpg"}}})",
                   {},
                   {},
                   0,
                   json{{"displayed", false},
                        {"title", ""},
                        {"body", ""},
                        {"extension", {{"ran", false}}}},
                   0,
                   "background update",
                   "Not displayed"},
        DeviceCase{"EmptyApsIsNotDisplayed",
                   R"({"aps":{},"id":7})",
                   {},
                   {},
                   0,
                   json{{"displayed", false}, {"extension", {{"ran", false}}}},
                   0,
                   "no alert, sound or badge"},
        DeviceCase{"AlertIsDisplayed",
                   R"({"aps":{"alert":"Hello"}})",
                   {},
                   {},
                   0,
                   json{{"displayed", true}, {"body", "Hello"}},
                   0},

        // "badge": 0 clears the badge, and the report says so.
        DeviceCase{"BadgeZeroClearsTheBadge",
                   R"({"aps":{"alert":"Read everything","badge":0}})",
                   {},
                   {},
                   0,
                   json{{"badge", 0}, {"displayed", true}},
                   0,
                   "0 clears the app's badge",
                   "Badge       0 (clears the app's badge)"},

        // Keys carried into the content, through the extension and back.
        DeviceCase{"KeysCarriedThroughTheExtension",
                   withAttachment(R"("alert":"Doorbell","interruption-level":"time-sensitive",)"
                                  R"("relevance-score":0.5,"filter-criteria":"home",)"
                                  R"("target-content-id":"door-1","sound":{"name":"bell.caf",)"
                                  R"("critical":1,"volume":0.25},"mutable-content":1)"),
                   {},
                   {},
                   0,
                   json{{"interruptionLevel", "time-sensitive"},
                        {"relevanceScore", 0.5},
                        {"filterCriteria", "home"},
                        {"targetContentIdentifier", "door-1"},
                        {"sound", "bell.caf"},
                        {"soundIsCritical", true},
                        {"soundVolume", 0.25},
                        {"extension", {{"ran", true}, {"answered", "handler"}}}},
                   1,
                   "critical alerts entitlement",
                   "Level       time-sensitive"},
        DeviceCase{"DefaultsWhenNotGiven",
                   R"({"aps":{"alert":"Plain"}})",
                   {},
                   {},
                   0,
                   json{{"interruptionLevel", "active"},
                        {"relevanceScore", 0},
                        {"filterCriteria", nullptr},
                        {"targetContentIdentifier", nullptr},
                        {"soundIsCritical", false},
                        {"soundVolume", nullptr}},
                   0},
        DeviceCase{"UnmodelledKeyIsNoted",
                   R"({"aps":{"alert":{"body":"b","launch-image":"splash.png"}}})",
                   {},
                   {},
                   0,
                   json{{"body", "b"}},
                   0,
                   "\\\"launch-image\\\" names the image"},

        // "mutable-content": the value 1 however it is written.
        DeviceCase{"MutableContentTrueRunsTheExtension",
                   withAttachment(R"("alert":"a","mutable-content":true)"),
                   {},
                   {},
                   0,
                   json{{"extension", {{"ran", true}, {"answered", "handler"}}}},
                   1},
        DeviceCase{"MutableContentOnePointZeroRunsTheExtension",
                   withAttachment(R"("alert":"a","mutable-content":1.0)"),
                   {},
                   {},
                   0,
                   json{{"extension", {{"ran", true}, {"answered", "handler"}}}},
                   1},

        // Simulator files.
        DeviceCase{"SimulatorTargetOfAnotherApp",
                   R"({"Simulator Target Bundle":"com.example.other","aps":{"alert":"a"}})",
                   {},
                   {},
                   0,
                   json{{"simulatorTargetBundle", "com.example.other"}},
                   0,
                   "belongs to the app \\\"com.quillobrane.app\\\"",
                   "Warning: The payload's \"Simulator Target Bundle\""},
        DeviceCase{
            "SimulatorTargetOfItsOwnApp",
            R"({"Simulator Target Bundle":"com.quillobrane.app","aps":{"alert":"a"}})",
            {},
            {},
            0,
            json{{"simulatorTargetBundle", "com.quillobrane.app"}, {"warnings", json::array()}},
            0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
