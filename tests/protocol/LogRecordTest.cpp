// The log records as they travel on the extension's stderr, and what the
// device core makes of them: the report's reasons and warnings come from the
// records' events and fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/ExtensionLog.h"
#include "protocol/LogRecord.h"

using namespace device;

namespace {

std::string record(const std::string& category,
                   const std::string& event,
                   nlohmann::json fields,
                   const std::string& message,
                   bool error = false) {
  protocol::LogRecord r;
  r.error = error;
  r.category = category;
  r.event = event;
  r.fields = std::move(fields);
  r.message = message;
  r.process = "ext";
  r.pid = 7;
  r.requestIdentifier = "R1";
  std::string line = protocol::encodeLogRecord(r);
  line.pop_back();  // the newline, as a line reader removes it
  return line;
}

TEST(LogRecord, RoundTripsThroughOneLine) {
  protocol::LogRecord r;
  r.error = true;
  r.category = "URLSession";
  r.event = "download.failed";
  r.requestIdentifier = "8B1F";
  r.fields = {{"url", "https://example.com/a.jpg"}, {"status", 0}};
  r.message = "two\nlines";
  r.process = "ext";
  r.pid = 42;
  r.time = "2026-01-31T12:34:56.789Z";
  std::string line = protocol::encodeLogRecord(r);
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  auto back = protocol::decodeLogRecord(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(protocol::logRecordToJSON(*back), protocol::logRecordToJSON(r));
  EXPECT_EQ(protocol::readableLogLine(*back), "ext[42] URLSession: error: two\\nlines");
}

struct EscapeCase {
  std::string name;
  std::string text, escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.name;
}

class EscapedControlsTest : public ::testing::TestWithParam<EscapeCase> {};

// What the readable log lines and the report print: one line whatever the
// text holds, nothing a terminal would act on.
TEST_P(EscapedControlsTest, KeepsTextOnOneLineWithoutControlCharacters) {
  EXPECT_EQ(protocol::escapedControls(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    EscapedControlsTest,
    ::testing::Values(EscapeCase{"Plain", "a b.c", "a b.c"},
                      EscapeCase{"LineEnds", "one\r\ntwo\n", "one\\r\\ntwo\\n"},
                      EscapeCase{"Tab", "a\tb", "a\\tb"},
                      EscapeCase{"TerminalEscape", "\x1b[31mred", "\\x1b[31mred"},
                      EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeCase{"Utf8", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"}),
    [](const auto& info) { return info.param.name; });

struct ReadingCase {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> reasons;
  std::vector<std::string> plainHttp;
};

void PrintTo(const ReadingCase& c, std::ostream* out) {
  *out << c.name;
}

class ExtensionLogReadingTest : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ExtensionLogReadingTest, ReasonsAndWarningsComeFromEventsAndFields) {
  ExtensionLogReading reading = readExtensionLog(GetParam().lines);
  EXPECT_EQ(reading.fallbackReasons, GetParam().reasons);
  EXPECT_EQ(reading.plainHttpURLs, GetParam().plainHttp);
  EXPECT_EQ(reading.lines.size(), GetParam().lines.size());
}

const nlohmann::json kFailed = {{"url", "https://h/a.jpg"}, {"status", 0}, {"code", -1004}};

INSTANTIATE_TEST_SUITE_P(
    Records,
    ExtensionLogReadingTest,
    ::testing::Values(
        ReadingCase{"TextThatIsNoRecordIsPassedOn", {"giving up"}, {}, {}},
        ReadingCase{"IntakeFallbackWithoutTheRequestName",
                    {record("NotificationService",
                            "fallback",
                            {{"identifier", "R1"}, {"stage", "intake"}, {"reason", "No URL."}},
                            "request R1: No URL. Showing the notification unaltered.")},
                    {"No URL. Showing the notification unaltered."},
                    {}},
        ReadingCase{
            "FailedDownloadAlone",
            {record("URLSession", "download.failed", kFailed, "download of X failed", true)},
            {"download of X failed"},
            {}},
        ReadingCase{"FailedDownloadAndFallbackCountOnce",
                    {record("URLSession", "download.failed", kFailed, "download of X failed", true),
                     record("NotificationService",
                            "fallback",
                            {{"stage", "download"}, {"reason", "Error fetching attachment: X"}},
                            "Error fetching attachment: X")},
                    {"Error fetching attachment: X"},
                    {}},
        ReadingCase{
            "ErrorStatusFromTheFields",
            {record("URLSession",
                    "download.finished",
                    {{"url", "http://h/a.jpg"},
                     {"finalURL", "http://h/b.jpg"},
                     {"status", 404},
                     {"mimeType", "text/html"},
                     {"bytes", 335}},
                    "downloaded: any words at all")},
            {"The download of http://h/a.jpg (redirected to http://h/b.jpg) got HTTP status "
             "404 (type text/html, 335 bytes) in place of the media."},
            {"http://h/a.jpg"}},
        ReadingCase{"SuccessfulPlainHttpDownloadWarnsOnly",
                    {record("URLSession",
                            "download.finished",
                            {{"url", "HTTP://h/a.jpg"}, {"status", 200}, {"bytes", 9}},
                            "ok")},
                    {},
                    {"HTTP://h/a.jpg"}},
        ReadingCase{"RefusalIsAnErrorRecord",
                    {record("UserNotifications",
                            "attachment.refused",
                            {{"reason", "too large"}},
                            "The file is too large.",
                            true),
                     record("UserNotifications",
                            "attachment.refused",
                            {{"reason", "too large"}},
                            "The file is too large.",
                            true)},
                    {"The file is too large."},
                    {}},
        ReadingCase{"InfoRecordsWithoutMeaningForTheReport",
                    {record("ExtensionKit",
                            "request.received",
                            {{"identifier", "R1"}},
                            "request R1: handing to the extension"),
                     record("NotificationService",
                            "attachment.staged",
                            {{"size", 3}},
                            "attached public.jpeg")},
                    {},
                    {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
