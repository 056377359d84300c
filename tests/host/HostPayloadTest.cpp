// notification-host end to end: payloads the extension does not run for,
// values of the wrong kind, a simulator push file, a background push, and the
// payloads the host refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"

namespace {

using namespace host_test;

// Feeds payloads to the host and checks which of three ways each one goes: refused with status 2,
// shown without starting the extension, or passed through it. Two tables drive parameterised
// tests, one for payloads that are valid but give the extension no reason to run, one for input
// turned down outright. Both hand the host a bundle from markingBundle() and then look for
// marker(), so a start is noticed even when the report says there was none. The single tests
// between them read the --json report or the plain summary.
struct NotRunCase {
  std::string name;
  json aps;
  std::string reason;
};

void PrintTo(const NotRunCase& value, std::ostream* out) {
  *out << value.name;
}

class NotRunTest : public HostTest, public ::testing::WithParamInterface<NotRunCase> {};

TEST_P(NotRunTest, NotificationIsShownAsItCameWithoutStartingTheExtension) {
  // The payload names an attachment in each of these cases, so the reason for not running can only
  // lie in "aps".
  json payload{{"aps", GetParam().aps}, {"ab", {{"att", {{"url", "http://127.0.0.1:9/a.jpg"}}}}}};
  HostRun run = deliver(payload, {"--json", "--extension", markingBundle().string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["extension"]["ran"], false);
  EXPECT_EQ(report["extension"]["answered"], "none");
  EXPECT_EQ(report["extension"]["log"], json::array());
  // The type is asserted first because get<std::string>() throws on a JSON value that is not a
  // string, and the failure would then not show the report.
  ASSERT_TRUE(report["extension"]["notRunReason"].is_string()) << report["extension"];
  EXPECT_NE(report["extension"]["notRunReason"].get<std::string>().find(GetParam().reason),
            std::string::npos)
      << report["extension"]["notRunReason"];
  EXPECT_EQ(report["attachments"], json::array());
  // The odd values have to come through untouched: 0.5 stays 0.5 and the text "1" does not become
  // a number.
  EXPECT_EQ(report["userInfo"]["aps"], GetParam().aps);
  EXPECT_FALSE(fs::exists(marker())) << "the extension was started";
}

// The first six rows vary "mutable-content": absent, false, "1", 0, 0.5 and 2 are all turned away,
// while the last three have the accepted integer 1 and fail for want of alert text. An alert
// dictionary with an empty title and a launch image counts as no alert.
INSTANTIATE_TEST_SUITE_P(
    Payloads,
    NotRunTest,
    ::testing::Values(
        NotRunCase{"NoMutableContent", {{"alert", "Hello"}}, "has no \"mutable-content\""},
        NotRunCase{"MutableContentFalse",
                   {{"alert", "Hello"}, {"mutable-content", false}},
                   "false (a boolean)"},
        NotRunCase{"MutableContentText",
                   {{"alert", "Hello"}, {"mutable-content", "1"}},
                   "the text \"1\""},
        NotRunCase{"MutableContentZero",
                   {{"alert", "Hello"}, {"mutable-content", 0}},
                   "the integer 0"},
        NotRunCase{"MutableContentReal",
                   {{"alert", "Hello"}, {"mutable-content", 0.5}},
                   "the real number"},
        NotRunCase{"MutableContentTwo",
                   {{"alert", "Hello"}, {"mutable-content", 2}},
                   "the integer 2"},
        NotRunCase{"NoAlert", {{"badge", 2}, {"mutable-content", 1}}, "no alert"},
        NotRunCase{"EmptyAlertText", {{"alert", ""}, {"mutable-content", 1}}, "no alert"},
        NotRunCase{"AlertWithoutText",
                   {{"alert", {{"title", ""}, {"launch-image", "a.png"}}}, {"mutable-content", 1}},
                   "no alert"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, NotRunSummarySaysWhy) {
  json payload{{"aps", {{"alert", {{"title", "Plain"}, {"body", "No extension"}}}}}};
  // The empty option list leaves out --json, so the output is the summary meant for a reader.
  HostRun run = deliver(payload, {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("did not run"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("mutable-content"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("No extension"), std::string::npos) << run.out;
}

// One bad value does not spoil its neighbours or the exit status: the title is kept beside a body
// that is a number. A text that is left out is reported as "", a badge or sound as null.
TEST_F(HostTest, ValuesOfTheWrongKindAreLeftOutAndNoted) {
  json payload{{"aps",
                {{"alert", {{"title", "Counts"}, {"body", 42}}},
                 {"badge", "3"},
                 {"sound", {{"critical", 1}}},
                 {"thread-id", 5}}}};
  HostRun run = deliver(payload);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["title"], "Counts");
  EXPECT_EQ(report["body"], "");
  EXPECT_EQ(report["badge"], nullptr);
  EXPECT_EQ(report["sound"], nullptr);
  EXPECT_EQ(report["threadIdentifier"], "");
  std::string notes = report["notes"].dump();
  // dump() escapes the quotes inside a note, so "body" stands in the dumped text as \"body\", and
  // the C++ literal has to escape both characters again.
  EXPECT_NE(notes.find("\\\"body\\\" is the integer 42"), std::string::npos) << notes;
  EXPECT_NE(notes.find("\\\"badge\\\" is the text \\\"3\\\""), std::string::npos) << notes;
  EXPECT_NE(notes.find("thread-id"), std::string::npos) << notes;
}

TEST_F(HostTest, SimulatorPushFileFromStdinIsTakenAsItIs) {
  json payload{{"Simulator Target Bundle", "com.quillobrane.app"},
               {"aps", {{"alert", {{"title", "From a file"}}}, {"mutable-content", 1}}}};
  // The last argument "-" makes the host read the payload from stdin, here indented by two spaces
  // as a hand-written file might be.
  HostRun run = host({"--json", "--store", store().string(), "-"}, payload.dump(2));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["title"], "From a file");
  EXPECT_EQ(report["simulatorTargetBundle"], "com.quillobrane.app");
  EXPECT_EQ(report["userInfo"]["Simulator Target Bundle"], "com.quillobrane.app");
  EXPECT_EQ(report["extension"]["ran"], true);
  // There is no "ab" in this payload, so the extension runs but has nothing to fetch.
  EXPECT_NE(fallbackReason(report).find("names no attachment"), std::string::npos);
}

TEST_F(HostTest, BackgroundPushIsReportedAsNotDisplayed) {
  // With neither alert, badge nor sound there is nothing to show, which is still a success and not
  // a refusal.
  HostRun run = deliver(json{{"aps", {{"content-available", 1}}}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.report()["outcome"], "not-displayed");
}

// ---------------------------------------------------------------------------
// Payloads and options the host refuses

struct RefusedCase {
  std::string name;
  std::string payload;
  std::string message;
  // Rows that leave this out pass the payload as a file.
  bool viaStdin = false;
};

void PrintTo(const RefusedCase& value, std::ostream* out) {
  *out << value.name;
}

class RefusedPayloadTest : public HostTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPayloadTest, ExitsWithAMessageAndStartsNothing) {
  const RefusedCase& refused = GetParam();
  std::vector<std::string> args{"--extension", markingBundle().string(), "--store",
                                store().string()};
  std::string input;
  // Both ways in have to give the same refusal, so the table repeats the oversized and the
  // malformed payload on stdin.
  if (refused.viaStdin) {
    args.push_back("-");
    input = refused.payload;
  } else {
    args.push_back(work().write("payload.json", refused.payload).string());
  }
  HostRun run = host(args, input);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.err.find(refused.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(marker())) << "the extension was started";
  // The host is given a store path that does not exist yet; a refusal has to come before the
  // folder is made.
  EXPECT_FALSE(fs::exists(store()));
}

std::string oversizedPayload() {
  // The filler alone, 4100 bytes, is past the limit of 4096, so the rest of the payload does not
  // matter to the outcome.
  json payload{{"aps", {{"alert", "Big"}, {"mutable-content", 1}}},
               {"data", std::string(4100, 'x')}};
  return payload.dump();
}

std::string paddedPayload() {
  // 3000 bytes of content, pretty-printed past the limit.
  json payload{{"aps", {{"alert", "Padded"}}}, {"data", std::string(3000, 'y')}};
  // White space after a JSON value is still valid JSON, so size is the only ground for refusal.
  // Compact, the payload is 3036 bytes and would fit; with 2000 spaces it is 5036, and the message
  // therefore advises sending it compact.
  return payload.dump() + std::string(2000, ' ');
}

// The malformed rows break off before the closing braces or lack a value. InvalidUTF8 holds the
// byte 0xFF, which never occurs in UTF-8, inside JSON that is otherwise well formed. An empty
// payload gets a message of its own and not the one for bad JSON.
INSTANTIATE_TEST_SUITE_P(
    Payloads,
    RefusedPayloadTest,
    ::testing::Values(
        RefusedCase{"Oversized", oversizedPayload(), "at most 4096 bytes"},
        RefusedCase{"OversizedByWhiteSpace", paddedPayload(), "send it compact"},
        RefusedCase{"OversizedOnStdin", oversizedPayload(), "at most 4096 bytes", true},
        RefusedCase{"Malformed", "{\"aps\": {\"alert\": \"Hi\"", "not valid JSON"},
        RefusedCase{"MalformedOnStdin", "{\"aps\": }", "not valid JSON", true},
        RefusedCase{"InvalidUTF8", "{\"aps\":{\"alert\":\"\xff\"}}", "not valid JSON"},
        RefusedCase{"Empty", "", "The payload is empty"},
        RefusedCase{"NotAnObject", "[{\"aps\":{}}]", "a list, not a JSON object"},
        RefusedCase{"NoAps", "{\"alert\":\"Hi\"}", "has no \"aps\" dictionary"},
        RefusedCase{"ApsNotADictionary", "{\"aps\":\"Hi\"}", "it must be a dictionary"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
