// The inbox's cards and push pages drawn from stored delivery records: a
// record read back from the push log may hold null in any member (what a
// record gives for what is not known) or come from an older or damaged log;
// the inbox draws it all the same. The payload on a push's page keeps the
// members' order and the numbers the backend wrote.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/DeliveryRecord.h"
#include "protocol/Content.h"
#include "server/inbox/Cards.h"

using namespace device;
using namespace push_server;

namespace {

using nlohmann::json;

const std::string kPayload = R"({"aps":{"alert":{"title":"Harbour","body":"Look"},"badge":7,
  "mutable-content":1},"n":1e2,"z":-0,"big":18446744073709551616})";

// A report as the device makes it for a push that ran the extension.
json typicalReport() {
  ShownNotification shown;
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Harbour");
  content->setBody("Look");
  content->setBadge(7);
  shown.content = content;
  shown.requestIdentifier = "8B1F";
  shown.bundle = "/bundles/quillobraneNotification.appex";
  shown.ran = true;
  shown.answered = "handler";
  shown.elapsedMs = 22;
  shown.timeLimitMs = 30000;
  shown.peakFootprintBytes = 1 << 20;
  shown.memoryLimitBytes = 24 << 20;
  shown.log = {"a line"};
  shown.ready = {{"principalClass", "quillobraneNotification.NotificationService"},
                 {"runtimeClass", "_TtC23quillobraneNotification19NotificationService"},
                 {"pid", 1234}};
  shown.ending = "exited with status 0";
  shown.fallbackReasons = {"The payload names no attachment."};
  return deliveryRecordTree(deliveryRecord(shown), RecordForm::kStored);
}

StoredPush storedWith(const json& report) {
  StoredPush stored;
  stored.seq = 1;
  stored.push.apnsId = "0B2C9E8A-1D4F-4B7E-9C3A-5E6F7A8B9C0D";
  stored.push.deviceToken = "8f1e4c2a";
  stored.push.payload = kPayload;
  stored.status = "shown";
  stored.record = report.dump();
  stored.deliveredAtMs = 1;
  return stored;
}

// Every member of the report ("extension.ran" for one of "extension"), each
// made null in turn.
std::vector<std::string> memberPaths() {
  std::vector<std::string> paths;
  // items() refers to the report: it must outlive the loop.
  json report = typicalReport();
  for (const auto& [key, value] : report.items()) {
    paths.push_back(key);
    if (value.is_object() && key == "extension") {
      for (const auto& [inner, ignored] : value.items())
        paths.push_back(key + "." + inner);
    }
  }
  return paths;
}

class NullMemberTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NullMemberTest, CardAndPageAreDrawn) {
  json report = typicalReport();
  const std::string& path = GetParam();
  auto dot = path.find('.');
  if (dot == std::string::npos)
    report[path] = nullptr;
  else
    report[path.substr(0, dot)][path.substr(dot + 1)] = nullptr;
  StoredPush stored = storedWith(report);
  CardContext context;
  std::string card, page;
  ASSERT_NO_THROW(card = renderPushCard(stored, context));
  ASSERT_NO_THROW(page = renderPushPage(stored, context));
  EXPECT_NE(card.find("class=\"push\""), std::string::npos);
  EXPECT_NE(page.find("data-part=\"payload\""), std::string::npos);
  if (path == "extension.ran") {
    EXPECT_NE(card.find("did not run"), std::string::npos) << card;
  }
  if (path == "extension.elapsedMs" || path == "extension.peakFootprintBytes") {
    EXPECT_NE(card.find("not measured"), std::string::npos) << card;
  }
}

INSTANTIATE_TEST_SUITE_P(Reports,
                         NullMemberTest,
                         ::testing::ValuesIn(memberPaths()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(CardsTest, MembersOfAnotherKindAreDrawnAsMissing) {
  json report = typicalReport();
  report["extension"]["ran"] = "yes";
  report["extension"]["elapsedMs"] = 1e300;
  report["extension"]["peakFootprintBytes"] = "1 MB";
  StoredPush stored = storedWith(report);
  std::string card;
  ASSERT_NO_THROW(card = renderPushCard(stored, CardContext{}));
  EXPECT_NE(card.find("did not run"), std::string::npos) << card;
}

TEST(CardsTest, EachFallbackReasonIsAnItemOfItsOwn) {
  json report = typicalReport();
  report["extension"]["fallbackReasons"] = {"The download timed out.", "The file is too large."};
  report["extension"]["fallbackReason"] = "The download timed out. The file is too large.";
  std::string card = renderPushCard(storedWith(report), CardContext{});
  EXPECT_NE(card.find("<li>The download timed out.</li><li>The file is too large.</li>"),
            std::string::npos)
      << card;
}

TEST(CardsTest, PageShowsThePayloadsNumbersAsSent) {
  StoredPush stored = storedWith(typicalReport());
  std::string page = renderPushPage(stored, CardContext{});
  for (const char* member :
       {"&quot;n&quot;: 1e2", "&quot;z&quot;: -0", "&quot;big&quot;: 18446744073709551616"})
    EXPECT_NE(page.find(member), std::string::npos) << member;
  // In the order sent: "aps" before "n", "title" before "body".
  EXPECT_LT(page.find("&quot;aps&quot;"), page.find("&quot;n&quot;"));
  EXPECT_LT(page.find("&quot;title&quot;"), page.find("&quot;body&quot;"));
}

// A push without a delivery report says on its card why it has none.
TEST(CardsTest, APushWithoutAReportSaysWhy) {
  struct Case {
    const char* status;
    const char* verdict;
  };
  for (auto [status, verdict] :
       std::vector<Case>{{"pending", "Waiting for the device"},
                         {"expired", "its expiration passed first"},
                         {"discarded", "discarded for a later push to the same app"}}) {
    StoredPush stored = storedWith(json());
    stored.status = status;
    stored.record.clear();
    stored.deliveredAtMs.reset();
    std::string card = renderPushCard(stored, CardContext{});
    EXPECT_NE(card.find(verdict), std::string::npos) << status << ": " << card;
  }
}

}  // namespace
