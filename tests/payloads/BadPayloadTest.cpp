// Bad push payloads through notification-host, one table: payloads the
// device refuses get exit status 2 and a message that says what is wrong;
// payloads it shows but whose attachment cannot be used show the unaltered
// content, with the extension having run and exited by itself. Nothing
// crashes, and nothing is left in TMPDIR.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Stands for the loopback server's address in payload texts.
constexpr std::string_view kServer = "SERVER";

struct PayloadCase {
  std::string name;
  std::string payload;  // the bytes; kServer is replaced by the server's URL
  // Refused: exit status 2 and this in the message. Shown: exit status 0,
  // the unaltered content, and (when not empty) this in the report.
  bool refused;
  std::string expected;
};

PayloadCase refused(std::string name, std::string payload, std::string message) {
  return {std::move(name), std::move(payload), true, std::move(message)};
}
void PrintTo(const PayloadCase& c, std::ostream* os) {
  *os << c.name;
}
PayloadCase unaltered(std::string name, std::string payload, std::string reason = "") {
  return {std::move(name), std::move(payload), false, std::move(reason)};
}

// A payload the extension runs on, with `att` as the "ab" → "att" value.
std::string withAttachment(const std::string& att) {
  return R"({"aps":{"alert":{"title":"Bad payload","body":"b"},"mutable-content":1},"ab":{"att":)" +
         att + "}}";
}
std::string withAb(const std::string& ab) {
  return R"({"aps":{"alert":{"title":"Bad payload","body":"b"},"mutable-content":1},"ab":)" + ab +
         "}";
}
std::string withURL(const std::string& url) {
  return withAttachment(R"({"url":)" + url + R"(,"type":"jpg"})");
}
std::string withType(const std::string& type) {
  return withAttachment(R"({"url":"SERVER/cat.jpg","type":)" + type + "}");
}

class BadPayload : public testing::TestWithParam<PayloadCase> {
 protected:
  void SetUp() override {
    server_.server().Get("/cat.jpg", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test_support::jpegBytes(), "image/jpeg");
    });
    server_.start();
  }
  test_support::LoopbackServer server_;
};

TEST_P(BadPayload, GetsAClearMessageOrTheUnalteredContent) {
  const PayloadCase& c = GetParam();
  std::string payload = c.payload;
  for (auto at = payload.find(kServer); at != std::string::npos; at = payload.find(kServer))
    payload.replace(at, kServer.size(), server_.url(""));

  test_support::TemporaryFolder work;
  test_support::TemporaryFolder tmp;
  fs::path file = work.write("payload.json", payload);
  test_support::ChildProcess host(
      {QB_NOTIFICATION_HOST, "--json", "--store", (work.path() / "store").string(), "--time-limit",
       "5", "--grace", "1", file.string()},
      {{"TMPDIR", tmp.path().string()}});
  auto status = host.waitForExit(60s);
  ASSERT_TRUE(status) << "notification-host did not end";
  ASSERT_TRUE(host.outputEnded(10s));
  std::string out, err;
  for (const auto& line : host.outputLines())
    out += line + "\n";
  for (const auto& line : host.logLines())
    err += line + "\n";
  ASSERT_TRUE(WIFEXITED(*status)) << "notification-host "
                                  << test_support::describeWaitStatus(*status) << "\n"
                                  << err;

  if (c.refused) {
    EXPECT_EQ(WEXITSTATUS(*status), 2) << out << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  } else {
    ASSERT_EQ(WEXITSTATUS(*status), 0) << err;
    json report = json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["title"], "Bad payload");
    EXPECT_EQ(report["body"], "b");
    EXPECT_TRUE(report["attachments"].empty()) << report["attachments"];
    EXPECT_EQ(report["userInfo"], json::parse(payload));
    const json& extension = report["extension"];
    EXPECT_EQ(extension["ran"], true) << extension;
    EXPECT_EQ(extension["answered"], "handler") << "the extension answered by itself";
    EXPECT_EQ(extension["ending"], "exited with status 0");
    if (!c.expected.empty()) {
      EXPECT_NE(report.dump().find(c.expected), std::string::npos) << extension;
    }
  }
  std::error_code ignored;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path(), ignored), {}), 0)
      << "something was left in TMPDIR";
}

const std::string kNoAttachment = "names no attachment";

INSTANTIATE_TEST_SUITE_P(
    Payloads,
    BadPayload,
    testing::Values(
        // Not a payload the device takes.
        refused("Empty", "", "empty"),
        refused("NotJSON", "{\"aps\":{\"alert\":\"x\"", "not valid JSON"),
        refused("NotJSONAtAll", "hello", "not valid JSON"),
        refused("InvalidUTF8", "{\"aps\":{\"alert\":\"\xff\"}}", "not valid JSON"),
        refused("NulInside", std::string("{\"aps\":{\"alert\":\"a\0b\"}}", 24), "not valid JSON"),
        refused("ArrayNotObject", "[{\"aps\":{}}]", "not a JSON object"),
        refused("TextNotObject", "\"aps\"", "not a JSON object"),
        refused("NumberNotObject", "42", "not a JSON object"),
        refused("NullNotObject", "null", "not a JSON object"),
        refused("NoAps",
                "{\"ab\":{\"att\":{\"url\":\"SERVER/cat.jpg\",\"type\":\"jpg\"}}}",
                "no \"aps\""),
        refused("ApsText", "{\"aps\":\"alert\"}", "must be a dictionary"),
        refused("ApsList", "{\"aps\":[{\"alert\":\"x\"}]}", "must be a dictionary"),
        refused("ApsNull", "{\"aps\":null}", "must be a dictionary"),
        refused("ApsNumber", "{\"aps\":1}", "must be a dictionary"),
        refused("SimulatorTargetBundleNotText",
                "{\"Simulator Target Bundle\":7,\"aps\":{\"alert\":\"x\"}}",
                "\"Simulator Target Bundle\" is the integer 7; it must be text"),
        refused("Over4096Bytes",
                withAttachment("{\"url\":\"SERVER/cat.jpg\",\"type\":\"jpg\",\"pad\":\"" +
                               std::string(4096, 'x') + "\"}"),
                "at most 4096 bytes"),
        // Far too deep to be written out again recursively.
        refused("Over4096BytesNestedDeep",
                std::string(200000, '[') + std::string(200000, ']'),
                "at most 4096 bytes"),
        refused("TypeOf10000Characters",
                withType("\"" + std::string(10000, 'j') + "\""),
                "at most 4096 bytes"),
        // "ab" of every wrong kind.
        unaltered("AbNull", withAb("null"), kNoAttachment),
        unaltered("AbTrue", withAb("true"), kNoAttachment),
        unaltered("AbNumber", withAb("1"), kNoAttachment),
        unaltered("AbReal", withAb("1.5"), kNoAttachment),
        unaltered("AbText", withAb("\"att\""), kNoAttachment),
        unaltered("AbEmptyList", withAb("[]"), kNoAttachment),
        unaltered("AbList",
                  withAb("[{\"att\":{\"url\":\"SERVER/cat.jpg\",\"type\":\"jpg\"}}]"),
                  kNoAttachment),
        unaltered("AbEmpty", withAb("{}"), kNoAttachment),
        unaltered("AbKeyInOtherCase",
                  "{\"aps\":{\"alert\":{\"title\":\"Bad payload\",\"body\":\"b\"},\"mutable-"
                  "content\":1},\"AB\":{\"att\":{\"url\":\"SERVER/cat.jpg\",\"type\":\"jpg\"}}}",
                  kNoAttachment),
        // "att" of every wrong kind.
        unaltered("AttNull", withAttachment("null"), kNoAttachment),
        unaltered("AttFalse", withAttachment("false"), kNoAttachment),
        unaltered("AttNumber", withAttachment("0"), kNoAttachment),
        unaltered("AttText", withAttachment("\"SERVER/cat.jpg\""), kNoAttachment),
        unaltered("AttList", withAttachment("[\"SERVER/cat.jpg\",\"jpg\"]"), kNoAttachment),
        unaltered("AttEmpty", withAttachment("{}"), kNoAttachment),
        unaltered("AttWithoutType", withAttachment("{\"url\":\"SERVER/cat.jpg\"}"), kNoAttachment),
        unaltered("AttWithoutURL", withAttachment("{\"type\":\"jpg\"}"), kNoAttachment),
        // "url" of every kind.
        unaltered("URLNull", withURL("null"), "is not text"),
        unaltered("URLNumber", withURL("42"), "is not text"),
        unaltered("URLTrue", withURL("true"), "is not text"),
        unaltered("URLList", withURL("[\"SERVER/cat.jpg\"]"), "is not text"),
        unaltered("URLDictionary", withURL("{\"href\":\"SERVER/cat.jpg\"}"), "is not text"),
        unaltered("URLEmpty", withURL("\"\""), "Cannot parse"),
        unaltered("URLWithBlank", withURL("\"SERVER/a cat.jpg\""), "Cannot parse"),
        unaltered("URLRelative", withURL("\"/cat.jpg\""), "Cannot parse"),
        unaltered("URLNotAURL", withURL("\"not a url\""), "Cannot parse"),
        unaltered("URLWithNul", withURL("\"SERVER/cat.jpg\\u0000.png\""), "Cannot parse"),
        unaltered("URLNonASCII", withURL("\"SERVER/caf\\u00e9.jpg\""), "Cannot parse"),
        unaltered("URLBadEscape", withURL("\"SERVER/%zz.jpg\""), "Cannot parse"),
        unaltered("URLSchemeOfADigit", withURL("\"1http://127.0.0.1/cat.jpg\""), "Cannot parse"),
        unaltered("URLFile", withURL("\"file:///etc/passwd\""), "not supported"),
        unaltered("URLData", withURL("\"data:image/jpeg;base64,/9j/4AAQ\""), "Cannot parse"),
        unaltered("URLFtp", withURL("\"ftp://127.0.0.1/cat.jpg\""), "not supported"),
        unaltered("URLUnclosedBracket", withURL("\"http://[::1/cat.jpg\""), ""),
        unaltered("URLNotFound", withURL("\"SERVER/none.jpg\""), "404"),
        unaltered("URLLong", withURL("\"SERVER/" + std::string(3500, 'a') + ".jpg\""), "404"),
        // "type" that is no file-name extension.
        unaltered("TypeWithSlash", withType("\"image/jpeg\""), "contains \\\"/\\\""),
        unaltered("TypeClimbingOut", withType("\"../../x.jpg\""), "contains \\\"/\\\""),
        unaltered("TypeDotDot", withType("\"..\""), "not accepted"),
        unaltered("TypeEmpty", withType("\"\""), "not accepted"),
        unaltered("TypeWithNul", withType("\"jp\\u0000g\""), ""),
        unaltered("TypeOfAnotherMedium", withType("\"mp3\""), "not accepted"),
        unaltered("TypeNotText", withType("7"), "not accepted"),
        unaltered("TypeOf3000Characters", withType("\"" + std::string(3000, 'j') + "\""), "")),
    [](const auto& info) { return info.param.name; });

}  // namespace
