#include "platform/BundleConfiguration.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include "tests/support/TestSupport.h"

namespace {

std::string plistWith(const std::string& extensionDictionary,
                      const std::string& executable = "quillobraneNotification") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>)" +
         executable + R"(</string>
<key>CFBundleIdentifier</key><string>com.example.app.notification</string>
)" + extensionDictionary +
         "</dict></plist>";
}

const std::string kServiceExtension = R"(<key>NSExtension</key><dict>
<key>NSExtensionPointIdentifier</key><string>com.apple.usernotifications.service</string>
<key>NSExtensionPrincipalClass</key><string>$(PRODUCT_MODULE_NAME).NotificationService</string>
</dict>)";

TEST(BundleConfiguration, ExpandsTheModuleNameInThePrincipalClass) {
  std::string error;
  auto configuration = parseBundleConfiguration(plistWith(kServiceExtension), &error);
  ASSERT_TRUE(configuration) << error;
  EXPECT_EQ(configuration->principalClass, "quillobraneNotification.NotificationService");
  EXPECT_EQ(configuration->extensionPoint, kNotificationServiceExtensionPoint);
  EXPECT_EQ(configuration->bundleIdentifier, "com.example.app.notification");
}

TEST(BundleConfiguration, ReadsTheBinaryForm) {
  std::string xml = plistWith(kServiceExtension);
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_TRUE(root);
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  plist_free(root);
  std::string bytes(binary, length);
  free(binary);
  auto configuration = parseBundleConfiguration(bytes, nullptr);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->principalClass, "quillobraneNotification.NotificationService");
}

struct BadCase {
  const char* name;
  std::string bytes;
  const char* error;
};

class BadBundleConfiguration : public testing::TestWithParam<BadCase> {};

TEST_P(BadBundleConfiguration, IsRefusedWithTheReason) {
  std::string error;
  EXPECT_FALSE(parseBundleConfiguration(GetParam().bytes, &error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Plists,
    BadBundleConfiguration,
    testing::Values(
        BadCase{"Empty", "", "not a property list"},
        BadCase{"NotAPlist", "hello", "not a property list"},
        BadCase{"ArrayRoot", R"(<plist version="1.0"><array/></plist>)", "not a property list"},
        BadCase{"NoExtension", plistWith(""), "no NSExtension dictionary"},
        BadCase{"ExtensionNotADictionary", plistWith("<key>NSExtension</key><string>x</string>"),
                "no NSExtension dictionary"},
        BadCase{"NoPrincipalClass",
                plistWith("<key>NSExtension</key><dict><key>NSExtensionPointIdentifier</key>"
                          "<string>com.apple.usernotifications.service</string></dict>"),
                "no NSExtensionPrincipalClass"},
        BadCase{"NoExecutable", plistWith(kServiceExtension, ""), "no CFBundleExecutable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BundleConfiguration, NamesTheMissingFile) {
  test_support::TemporaryFolder folder;
  std::string error;
  EXPECT_FALSE(readBundleConfiguration(folder.path().string(), &error));
  EXPECT_NE(error.find(folder.path().string() + "/Info.plist"), std::string::npos) << error;
}

}  // namespace
