// The delivery record's JSON codec: a record written as the push log keeps
// it reads back to the same record (the same text again, the payload's
// numbers as written, the fallback reasons one by one, the attachments by
// their store names), and a report stored by an earlier build still reads.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/UNNotificationAttachment.h"
#include "content/URL.h"
#include "device/DeliveryRecord.h"
#include "device/PayloadCheck.h"

using namespace device;

namespace {

using nlohmann::json;

// A payload whose user info holds numbers nlohmann-json would write
// otherwise.
const std::string kPayload =
    R"({"aps":{"alert":{"title":"Harbour","body":"Look"},"mutable-content":1},)"
    R"("n":{"e":1e2,"E":2.5E+3,"small":1e-7,"z":-0,"r":1.50,"max":9223372036854775807,)"
    R"("past":9223372036854775808,"huge":18446744073709551616},"l":[1.0,-0]})";

// The blank has to be written as %20 in a file URL, so the round trip also covers escaping and
// unescaping.
const std::string kStore = "/data folder/attachments";

// Makes the part that the cases share: the content and the displayed flag come from checkPayload,
// run without app strings, and the rest is fixed. How the delivery ended is left for the caller to
// fill in. A function that returns a value cannot use ASSERT_TRUE, so a refused payload is
// reported and the function goes on.
ShownNotification shownOf(const std::string& payload) {
  PayloadCheck check = checkPayload(payload, nullptr);
  EXPECT_TRUE(check.ok()) << check.error;
  ShownNotification shown;
  shown.content = check.content;
  // The text is kept beside the parsed content because parsing loses how a number was written,
  // such as 1e2 or 1.50.
  shown.payload = payload;
  shown.displayed = check.displayed;
  shown.requestIdentifier = "8B1F0C2E-1D4F-4B7E-9C3A-5E6F7A8B9C0D";
  shown.bundle = "/bundles/quillobraneNotification.appex";
  shown.timeLimitMs = 30000;
  // 24 << 20 is 24 MiB, or 25165824 bytes.
  shown.memoryLimitBytes = 24 << 20;
  return shown;
}

// The ways a delivery ends.
struct RecordCase {
  std::string name;
  ShownNotification shown;
};

// Builds one delivery for each way of ending, starting from shownOf. The first two ran the
// extension and say who answered; the other three set notRunReason and leave the run's fields as
// they are by default.
std::vector<RecordCase> recordCases() {
  std::vector<RecordCase> cases;

  ShownNotification attached = shownOf(kPayload);
  attached.ran = true;
  attached.answered = "handler";
  attached.elapsedMs = 41;
  attached.peakFootprintBytes = 3 << 20;
  // The second line is itself JSON text, so its quotes must be escaped when the record is written
  // and restored when it is read.
  attached.log = {"a line", "{\"event\":\"download-finished\"}"};
  // A list holding one object with two members; json::array keeps the outer braces from being read
  // as anything but a list.
  attached.events = json::array({{{"event", "download-finished"}, {"bytes", 20000}}});
  attached.ready = {{"principalClass", "quillobraneNotification.NotificationService"},
                    {"runtimeClass", "_TtC23quillobraneNotification19NotificationService"},
                    {"pid", 1234}};
  attached.ending = "still running";
  attached.notes = {"A note."};
  attached.warnings = {"A warning."};
  {
    // The attachment goes onto a mutable copy, which then takes the place of the checked content.
    auto content =
        std::dynamic_pointer_cast<UNMutableNotificationContent>(attached.content->mutableCopy());
    // The file lies directly in kStore, so its last path component is enough to find it again once
    // the store folder is known.
    content->setAttachments({std::make_shared<UNNotificationAttachment>(
        "photo", URL::fileURLWithPath(kStore + "/8B1F0C2E-1D4F-4B7E-9C3A-5E6F7A8B9C0D.jpg"),
        "public.jpeg", "image/jpeg", 20000)});
    attached.content = content;
  }
  cases.push_back({"Attached", attached});

  ShownNotification fallback = shownOf(kPayload);
  fallback.ran = true;
  fallback.answered = "expiry";
  // Just past the 30000 ms limit set in shownOf, as fits an answer given on expiry.
  fallback.elapsedMs = 30004;
  fallback.peakFootprintBytes = 1 << 20;
  // Two entries that each end in a full stop: had they been stored as one joined text, the size
  // and the elements compared below would differ.
  fallback.fallbackReasons = {"The time limit of 30 s ran out.", "The download timed out."};
  fallback.ending = "exited with status 0";
  cases.push_back({"FallbackWithTwoReasons", fallback});

  ShownNotification notRun = shownOf(R"({"aps":{"alert":"Plain"},"n":1e2})");
  notRun.notRunReason = "The payload's \"aps\" has no \"mutable-content\": 1.";
  cases.push_back({"NotRun", notRun});

  ShownNotification background = shownOf(R"({"aps":{"content-available":1},"n":-0})");
  background.notRunReason = "A background push runs no extension.";
  cases.push_back({"Background", background});

  ShownNotification nothing = shownOf(R"({"aps":{"alert":{"title":""}}})");
  nothing.notRunReason = "Nothing to change.";
  cases.push_back({"NothingToShow", nothing});
  return cases;
}

class RecordRoundTripTest : public ::testing::TestWithParam<RecordCase> {};

// Takes a delivery to a record, to stored text, back to a record and on to a ShownNotification.
// Equal texts alone would not reveal a member that the encoder leaves out both times, so the main
// fields are compared one by one as well.
TEST_P(RecordRoundTripTest, ReadsBackToTheSameRecord) {
  const DeliveryRecord record = deliveryRecord(GetParam().shown);
  const std::string text = encodeDeliveryRecord(record, RecordForm::kStored);
  std::string error;
  auto decoded = decodeDeliveryRecord(text, &error);
  ASSERT_TRUE(decoded) << error << "\n" << text;
  EXPECT_EQ(encodeDeliveryRecord(*decoded, RecordForm::kStored), text);
  EXPECT_EQ(encodeDeliveryRecord(*decoded, RecordForm::kReport, 2),
            encodeDeliveryRecord(record, RecordForm::kReport, 2));

  EXPECT_EQ(decoded->status, record.status);
  EXPECT_EQ(decoded->outcome, record.outcome);
  EXPECT_EQ(decoded->notDisplayedReason, record.notDisplayedReason);
  // Compared with the original delivery rather than with record, so a reason lost while the record
  // was being built shows up too.
  EXPECT_EQ(decoded->extension.fallbackReasons, GetParam().shown.fallbackReasons);
  // Asserted, not expected, because the loop below indexes both lists with the same i.
  ASSERT_EQ(decoded->attachments.size(), record.attachments.size());
  for (std::size_t i = 0; i < record.attachments.size(); ++i) {
    EXPECT_EQ(decoded->attachments[i].storeName, record.attachments[i].storeName);
    EXPECT_EQ(decoded->attachments[i].url, record.attachments[i].url);
  }
  // Back to what the preview draws: the reasons one by one, the files in
  // the store.
  ShownNotification shown = shownNotification(*decoded, kStore);
  EXPECT_EQ(shown.fallbackReasons, GetParam().shown.fallbackReasons);
  ASSERT_EQ(shown.content->attachments().size(), record.attachments.size());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the path
  // begins with the store folder and a slash. The path is compared unescaped, with its blank.
  for (const auto& attachment : shown.content->attachments())
    EXPECT_EQ(attachment->url().path().rfind(kStore + "/", 0), 0u) << attachment->url().path();
}

INSTANTIATE_TEST_SUITE_P(Deliveries,
                         RecordRoundTripTest,
                         ::testing::ValuesIn(recordCases()),
                         [](const auto& info) { return info.param.name; });

// The text searched is written from the decoded record, so a number has to survive writing,
// reading and writing again.
TEST(DeliveryRecordTest, KeepsThePayloadsNumbersAsWritten) {
  const DeliveryRecord record = deliveryRecord(shownOf(kPayload));
  std::string error;
  auto decoded = decodeDeliveryRecord(encodeDeliveryRecord(record, RecordForm::kStored), &error);
  ASSERT_TRUE(decoded) << error;
  const std::string text = encodeDeliveryRecord(*decoded, RecordForm::kStored);
  // Searching with the key ties a number to its own member. The last digits matter:
  // 9223372036854775807 is the largest signed 64-bit integer, the next row is one past it, and
  // 18446744073709551616 is one past the largest unsigned one, where a detour through a double
  // would round.
  for (const char* number :
       {R"("e":1e2)", R"("E":2.5E+3)", R"("small":1e-7)", R"("z":-0)", R"("r":1.50)",
        R"("max":9223372036854775807)", R"("past":9223372036854775808)",
        R"("huge":18446744073709551616)", R"("l":[1.0,-0])"})
    EXPECT_NE(text.find(number), std::string::npos) << number << " in " << text;
}

// Status and outcome are separate answers. A background push is kNotDisplayed in both, whereas an
// empty title with a badge has the status kNotDisplayed but the outcome kUnaltered.
TEST(DeliveryRecordTest, TheDevicesRuleForWhatIsNotDisplayed) {
  struct Case {
    std::string payload;
    DeliveryStatus status;
    NotificationOutcome outcome;
  };
  for (const Case& c :
       std::vector<Case>{{R"({"aps":{"alert":"Shown"}})", DeliveryStatus::kShown,
                          NotificationOutcome::kUnaltered},
                         {R"({"aps":{"content-available":1}})", DeliveryStatus::kNotDisplayed,
                          NotificationOutcome::kNotDisplayed},
                         {R"({"aps":{"alert":{"title":""},"badge":1}})",
                          DeliveryStatus::kNotDisplayed, NotificationOutcome::kUnaltered}}) {
    DeliveryRecord record = deliveryRecord(shownOf(c.payload));
    EXPECT_EQ(record.status, c.status) << c.payload;
    EXPECT_EQ(record.outcome, c.outcome) << c.payload;
    // The reason is empty exactly when the notification is shown. shownOf sets no notRunReason, so
    // deliveryRecord has to come up with this text by itself.
    EXPECT_EQ(record.notDisplayedReason.empty(), c.status == DeliveryStatus::kShown) << c.payload;
  }
}

// A report as the push log of an earlier build holds it: no outcome, no
// version, no store names, the fallback reasons joined.
TEST(DeliveryRecordTest, AReportOfAnEarlierBuildReads) {
  const std::string text = R"({"title":"Harbour","subtitle":"","body":"","userInfo":{"n":1e2},)"
                           R"("attachments":[{"identifier":"p","url":"file:///data%20folder/)"
                           R"(attachments/A%2DB.jpg","type":"public.jpeg","mimeType":null,)"
                           R"("size":5}],"displayed":true,"extension":{"ran":true,)"
                           R"("answered":"handler","elapsedMs":3,"fallbackReason":"One. Two.",)"
                           R"("principalClass":null}})";
  std::string error;
  auto record = decodeDeliveryRecord(text, &error);
  ASSERT_TRUE(record) << error;
  // The text names no outcome; it follows from what is there, an attachment and an answer from the
  // handler.
  EXPECT_EQ(record->outcome, NotificationOutcome::kAttached);
  EXPECT_EQ(record->version, kDeliveryRecordVersion);
  ASSERT_EQ(record->attachments.size(), 1u);
  // The store name is the URL's last path component, unescaped: A%2DB.jpg gives A-B.jpg.
  EXPECT_EQ(record->attachments[0].storeName, "A-B.jpg");
  EXPECT_EQ(record->attachments[0].mimeType, "");
  // The joined text stays one entry and is not split at the full stops.
  EXPECT_EQ(record->extension.fallbackReasons, std::vector<std::string>{"One. Two."});
  EXPECT_FALSE(record->extension.principalClass);
  EXPECT_NE(encodeDeliveryRecord(*record, RecordForm::kStored).find(R"("userInfo":{"n":1e2})"),
            std::string::npos);
}

// Covers text that is not JSON, JSON that is not an object, and members of the wrong type. The
// error starts out empty for each text, so a message left from the one before cannot satisfy the
// check.
TEST(DeliveryRecordTest, TextThatIsNoRecordIsRefusedWithWhy) {
  for (const char* text :
       {"", "null", "[1]", "{\"title\":", R"({"title":7})", R"({"userInfo":"not an object"})"}) {
    std::string error;
    EXPECT_FALSE(decodeDeliveryRecord(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
