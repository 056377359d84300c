// notification-host end to end: an attachment that arrives, with the report
// and the summary of what is shown, and the examples as shipped.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace host_test;
using test_support::LoopbackServer;
using test_support::readFile;

TEST_F(HostTest, ImageIsAttachedAndKeptInTheStoreWithTheServedBytes) {
  const std::string jpeg = readFile(kExamples / "media" / "sunrise.jpg");
  ASSERT_FALSE(jpeg.empty());
  LoopbackServer server;
  serve(server, "/harbour.jpg", jpeg, "image/jpeg");
  server.start();

  HostRun run = deliver(payloadNaming(server.url("/harbour.jpg")));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();

  EXPECT_EQ(report["title"], "Harbour at dawn");
  EXPECT_EQ(report["subtitle"], "Picture of the day");
  EXPECT_EQ(report["body"], "Look");
  EXPECT_EQ(report["badge"], 7);
  EXPECT_EQ(report["sound"], "default");
  EXPECT_EQ(report["threadIdentifier"], "pictures");
  EXPECT_EQ(report["categoryIdentifier"], "PICTURE");

  // The whole payload is the user info, numbers and booleans as written.
  const json& userInfo = report["userInfo"];
  EXPECT_EQ(userInfo["ab"]["att"]["url"], server.url("/harbour.jpg"));
  EXPECT_TRUE(userInfo["count"].is_number_integer());
  EXPECT_EQ(userInfo["count"], 1);
  EXPECT_TRUE(userInfo["flag"].is_boolean());
  EXPECT_TRUE(userInfo["ratio"].is_number_float());
  EXPECT_EQ(userInfo["aps"]["mutable-content"], 1);

  const json& extension = report["extension"];
  EXPECT_EQ(extension["ran"], true);
  EXPECT_EQ(extension["answered"], "handler");
  EXPECT_TRUE(extension["elapsedMs"].is_number_integer());
  EXPECT_TRUE(extension["log"].is_array());
  EXPECT_FALSE(extension["log"].empty());
  EXPECT_EQ(extension["runtimeClass"], "_TtC23quillobraneNotification19NotificationService");
  EXPECT_TRUE(extension["fallbackReason"].is_null()) << extension["fallbackReason"];
  EXPECT_EQ(report["outcome"], "attached");
  EXPECT_EQ(report["version"], 1);

  ASSERT_EQ(report["attachments"].size(), 1u);
  const json& attachment = report["attachments"][0];
  EXPECT_EQ(attachment["type"], "public.jpeg");
  EXPECT_EQ(attachment["size"], jpeg.size());
  fs::path kept = pathOfFileURL(attachment["url"]);
  EXPECT_EQ(fs::canonical(kept.parent_path()), fs::canonical(store()));
  EXPECT_EQ(kept.extension(), ".jpg");
  EXPECT_EQ(readFile(kept), jpeg);
  EXPECT_EQ(entriesOf(store()).size(), 1u);
}

TEST_F(HostTest, SummaryTellsWhatIsShownAndWarnsAboutPlainHttp) {
  const std::string jpeg = readFile(kExamples / "media" / "sunrise.jpg");
  LoopbackServer server;
  serve(server, "/harbour.jpg", jpeg, "image/jpeg");
  server.start();

  HostRun run = deliver(payloadNaming(server.url("/harbour.jpg")), {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Harbour at dawn"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Picture of the day"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("public.jpeg"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::to_string(jpeg.size()) + " bytes"), std::string::npos) << run.out;
  auto kept = entriesOf(store());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(run.out.find(kept[0]), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("App Transport Security"), std::string::npos) << run.out;
}

TEST_F(HostTest, VerboseCopiesTheExtensionLogToStderr) {
  fs::path file = work().write("payload.json",
                               json{{"aps", {{"alert", "Hello"}, {"mutable-content", 1}}}}.dump());
  HostRun run = host({"--verbose", "--store", store().string(), file.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("ExtensionKit: request "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("names no attachment"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// The examples as shipped: each media file passes the device's checks.

struct ExampleCase {
  std::string name;
  std::string media;
  std::string type;
};

void PrintTo(const ExampleCase& value, std::ostream* out) {
  *out << value.name;
}

class ExampleTest : public HostTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(ExampleTest, IsAttached) {
  const ExampleCase& example = GetParam();
  LoopbackServer server;
  server.server().set_mount_point("/", (kExamples / "media").string());
  server.start();
  std::string payload = readFile(kExamples / (example.name + ".json"));
  for (std::size_t at; (at = payload.find("{{MEDIA}}")) != std::string::npos;)
    payload.replace(at, 9, server.url(""));

  HostRun run = deliver(json::parse(payload));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << report["extension"].dump(2);
  EXPECT_EQ(report["attachments"][0]["type"], example.type);
  fs::path kept = pathOfFileURL(report["attachments"][0]["url"]);
  std::string served = readFile(kExamples / "media" / example.media);
  EXPECT_LT(served.size(), 200u * 1024u);
  EXPECT_EQ(readFile(kept), served);
}

INSTANTIATE_TEST_SUITE_P(Examples,
                         ExampleTest,
                         ::testing::Values(ExampleCase{"image", "sunrise.jpg", "public.jpeg"},
                                           ExampleCase{"gif", "spinner.gif", "com.compuserve.gif"},
                                           ExampleCase{"video", "clip.mp4", "public.mpeg-4"},
                                           ExampleCase{"audio", "chime.m4a",
                                                       "public.mpeg-4-audio"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostTest, FallbackExampleIsShownWithoutItsMissingPicture) {
  LoopbackServer server;
  server.server().set_mount_point("/", (kExamples / "media").string());
  server.start();
  std::string payload = readFile(kExamples / "fallback.json");
  payload.replace(payload.find("{{MEDIA}}"), 9, server.url(""));

  HostRun run = deliver(json::parse(payload));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["attachments"], json::array());
  EXPECT_NE(fallbackReason(report).find("status 404"), std::string::npos) << fallbackReason(report);
}

}  // namespace
