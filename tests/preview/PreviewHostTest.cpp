// notification-host --preview end to end: real host processes running the
// real extension bundle against a loopback server, writing real pages.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/preview/PreviewTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using preview_test::attachmentPayload;
using preview_test::exampleMedia;
using preview_test::runHost;
using test_support::LoopbackServer;
using test_support::readFile;
using test_support::TemporaryFolder;

class PreviewHostTest : public testing::Test {
 protected:
  void SetUp() override {
    picture_ = exampleMedia("sunrise.jpg");
    server_.server().Get("/sunrise.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(picture_, "image/jpeg");
    });
    server_.start();
  }

  fs::path payload(const std::string& text) { return folder_.write("payload.json", text); }
  fs::path picturePayload() {
    return payload(attachmentPayload(server_.url("/sunrise.jpg"), "jpg", "Sunrise over the bay",
                                     "Picture of the day", "First light."));
  }
  std::string store() const { return (folder_.path() / "store").string(); }

  std::string picture_;
  LoopbackServer server_;
  TemporaryFolder folder_;
};

TEST_F(PreviewHostTest, WritesThePageBesideTheJsonReport) {
  fs::path page = folder_.path() / "preview.html";
  auto run =
      runHost({"--json", "--preview", page.string(), "--store", store(), picturePayload().string()},
              folder_.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << "stdout is still only the JSON report:\n" << run.out;
  ASSERT_EQ(report["attachments"].size(), 1u);

  std::string html = readFile(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("data-outcome=\"attachment\""), std::string::npos);
  EXPECT_NE(html.find(">quillobraneNotification<"), std::string::npos) << "the bundle's name";
  EXPECT_NE(html.find(report["requestIdentifier"].get<std::string>()), std::string::npos);
  // The picture the server sent, in the page.
  EXPECT_NE(html.find("data-pixel-width=\"320\" data-pixel-height=\"200\""), std::string::npos);
  EXPECT_GT(html.size(), picture_.size() * 4 / 3);
}

TEST_F(PreviewHostTest, WritesThePageBesideTheSummary) {
  fs::path page = folder_.path() / "preview.html";
  auto run = runHost({"--preview=" + page.string(), "--store", store(), picturePayload().string()},
                     folder_.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Shown with the extension's attachment.", 0), 0u) << run.out;
  EXPECT_TRUE(fs::is_regular_file(page));
}

TEST_F(PreviewHostTest, ReplacesAnOlderPage) {
  // An earlier page is replaced; any other file is left alone (see the host's tests).
  fs::path page = folder_.write("preview.html",
                                "<!DOCTYPE html>\n<html><head><title>Notification preview: Old"
                                "</title></head>" +
                                    std::string(200000, 'x'));
  auto run = runHost({"--preview", page.string(), "--store", store(), picturePayload().string()},
                     folder_.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string html = readFile(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(html.find("xxxx"), std::string::npos);
}

TEST_F(PreviewHostTest, APageThatCannotBeWrittenIsAnErrorAfterTheReport) {
  fs::path page = folder_.path() / "no-such-folder" / "preview.html";
  auto run = runHost({"--preview", page.string(), "--store", store(), picturePayload().string()},
                     folder_.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(
      run.err.find("cannot write the preview " + page.string() + ": No such file or directory"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.rfind("Shown with the extension's attachment.", 0), 0u) << run.out;
  EXPECT_FALSE(fs::exists(page.parent_path()));

  // A folder where the file should be.
  fs::create_directories(folder_.path() / "taken.html");
  run = runHost({"--preview", (folder_.path() / "taken.html").string(), "--store", store(),
                 picturePayload().string()},
                folder_.path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Is a directory"), std::string::npos) << run.err;
}

TEST_F(PreviewHostTest, ThePreviewOptionNeedsAFile) {
  auto run = runHost({picturePayload().string(), "--preview"}, folder_.path());
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--preview needs a value"), std::string::npos) << run.err;
  run = runHost({"--preview=", picturePayload().string()}, folder_.path());
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--preview needs a file name"), std::string::npos) << run.err;
  run = runHost({"--help"}, folder_.path());
  EXPECT_NE(run.out.find("--preview FILE"), std::string::npos);
}

TEST_F(PreviewHostTest, APayloadThatDoesNotRunTheExtensionGetsAPageToo) {
  fs::path page = folder_.path() / "preview.html";
  auto run =
      runHost({"--preview", page.string(), "--store", store(),
               payload(R"({"aps":{"alert":{"title":"Plain","body":"No media."}}})").string()},
              folder_.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string html = readFile(page);
  EXPECT_NE(html.find("data-outcome=\"not-run\""), std::string::npos);
  EXPECT_NE(html.find("Why the extension did not run"), std::string::npos);
  EXPECT_NE(html.find("mutable-content"), std::string::npos) << "the reason names what is missing";
  EXPECT_EQ(html.find("<img"), std::string::npos);
}

TEST_F(PreviewHostTest, TheBannerNamesTheBundleItRan) {
  // A copy of the built bundle whose Info.plist has a display name.
  fs::path built = fs::path(QB_NOTIFICATION_HOST).parent_path() / "quillobraneNotification.appex";
  fs::path bundle = folder_.path() / "Copy.appex";
  fs::copy(built, bundle, fs::copy_options::recursive);
  std::string plist = readFile(bundle / "Info.plist");
  auto at = plist.find("<key>CFBundleDisplayName</key>");
  ASSERT_NE(at, std::string::npos);
  auto value = plist.find("<string>", at);
  auto end = plist.find("</string>", value);
  plist.replace(value, end + 9 - value, "<string>Harbour &amp; Bay</string>");
  std::ofstream(bundle / "Info.plist", std::ios::binary) << plist;

  fs::path page = folder_.path() / "preview.html";
  auto run = runHost({"--extension", bundle.string(), "--preview", page.string(), "--store",
                      store(), picturePayload().string()},
                     folder_.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string html = readFile(page);
  EXPECT_NE(html.find("data-field=\"app\">Harbour &amp; Bay<"), std::string::npos);
  EXPECT_EQ(html.find(">quillobraneNotification<"), std::string::npos);
}

}  // namespace
