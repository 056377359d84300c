// The one bundle check every front end makes before it runs the extension:
// real bundle folders, each wrong in one way, refused with words that say
// what is wrong; a good one gives its executable.
#include "device/ExtensionBundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/TestSupport.h"

using namespace device;

namespace {

namespace fs = std::filesystem;

std::string infoPlist(const std::string& executable, const std::string& point) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>)" +
         executable + R"(</string>
<key>CFBundleIdentifier</key><string>com.example.app.notification</string>
<key>NSExtension</key><dict>
<key>NSExtensionPointIdentifier</key><string>)" +
         point + R"(</string>
<key>NSExtensionPrincipalClass</key><string>Module.NotificationService</string>
</dict></dict></plist>
)";
}

constexpr const char* kPoint = "com.apple.usernotifications.service";

struct BundleCase {
  const char* name;
  // Makes the bundle at the path given.
  std::function<void(const fs::path&)> make;
  const char* refusal;  // in the reason; null for a usable bundle
};

void PrintTo(const BundleCase& c, std::ostream* os) {
  *os << c.name;
}

void bundleWith(const fs::path& folder, const std::string& plist, fs::perms mode) {
  fs::create_directories(folder);
  std::ofstream(folder / "Info.plist") << plist;
  std::ofstream(folder / "Service") << "#!/bin/sh\n";
  fs::permissions(folder / "Service", mode);
}

class ExtensionBundleTest : public ::testing::TestWithParam<BundleCase> {};

TEST_P(ExtensionBundleTest, IsRefusedForWhatIsWrongWithIt) {
  const BundleCase& c = GetParam();
  test_support::TemporaryFolder work;
  const fs::path folder = work.path() / "Service.appex";
  c.make(folder);
  std::string why;
  auto bundle = checkExtensionBundle(folder.string(), &why);
  if (!c.refusal) {
    ASSERT_TRUE(bundle) << why;
    EXPECT_EQ(bundle->executable, (folder / "Service").string());
    EXPECT_EQ(bundle->configuration.bundleIdentifier, "com.example.app.notification");
    return;
  }
  EXPECT_FALSE(bundle);
  EXPECT_EQ(why.rfind("the extension bundle " + folder.string() + " ", 0), 0u) << why;
  EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Bundles,
    ExtensionBundleTest,
    ::testing::Values(
        BundleCase{"Usable",
                   [](const fs::path& folder) {
                     bundleWith(folder, infoPlist("Service", kPoint), fs::perms::owner_all);
                   },
                   nullptr},
        BundleCase{"Missing", [](const fs::path&) {}, "is missing"},
        BundleCase{"AFile", [](const fs::path& folder) { std::ofstream(folder) << "x"; },
                   "is not a folder"},
        BundleCase{"WithoutInfoPlist",
                   [](const fs::path& folder) { fs::create_directories(folder); },
                   "cannot be used"},
        BundleCase{"AnotherExtensionPoint",
                   [](const fs::path& folder) {
                     bundleWith(folder, infoPlist("Service", "com.apple.widgetkit-extension"),
                                fs::perms::owner_all);
                   },
                   "is not a notification service extension"},
        BundleCase{"ExecutableNamedByAPath",
                   [](const fs::path& folder) {
                     bundleWith(folder, infoPlist("../Service", kPoint), fs::perms::owner_all);
                   },
                   "is not a file name"},
        BundleCase{"ExecutableMissing",
                   [](const fs::path& folder) {
                     bundleWith(folder, infoPlist("Other", kPoint), fs::perms::owner_all);
                   },
                   "its executable Other is missing"},
        BundleCase{"ExecutableNotExecutable",
                   [](const fs::path& folder) {
                     bundleWith(folder, infoPlist("Service", kPoint),
                                fs::perms::owner_read | fs::perms::owner_write);
                   },
                   "cannot be started"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
