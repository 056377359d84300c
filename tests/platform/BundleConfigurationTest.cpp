#include "platform/BundleConfiguration.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdint>
#include <string_view>
#include <vector>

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

std::string binaryForm(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root)
    return {};
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  plist_free(root);
  std::string bytes(binary, length);
  free(binary);
  return bytes;
}

// A binary property list written byte by byte: { CFBundleExecutable:
// <executable>, NSExtension: { NSExtensionPointIdentifier: the service point,
// NSExtensionPrincipalClass: <principalClass> } }, the two given strings in
// the UTF-16 form, which (unlike the ASCII form) can carry a NUL character.
std::string binaryPlistWithUTF16(const std::u16string& executable,
                                 const std::u16string& principalClass) {
  auto ascii = [](std::string_view text) {
    std::string object;
    if (text.size() < 15) {
      object += static_cast<char>(0x50 | text.size());
    } else {
      object += '\x5F';
      object += '\x10';
      object += static_cast<char>(text.size());
    }
    return object + std::string(text);
  };
  auto utf16 = [](const std::u16string& text) {
    std::string object;
    if (text.size() < 15) {
      object += static_cast<char>(0x60 | text.size());
    } else {
      object += '\x6F';
      object += '\x10';
      object += static_cast<char>(text.size());
    }
    for (char16_t unit : text) {
      object += static_cast<char>(unit >> 8);
      object += static_cast<char>(unit & 0xFF);
    }
    return object;
  };
  // Objects 0 and 4 are the dictionaries; references are one byte each.
  std::vector<std::string> objects{
      std::string("\xD2\x01\x02\x03\x04", 5),
      ascii("CFBundleExecutable"),
      ascii("NSExtension"),
      utf16(executable),
      std::string("\xD2\x05\x06\x07\x08", 5),
      ascii("NSExtensionPointIdentifier"),
      ascii("NSExtensionPrincipalClass"),
      ascii(kNotificationServiceExtensionPoint),
      utf16(principalClass),
  };
  std::string bytes = "bplist00";
  std::vector<std::size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  std::size_t offsetTable = bytes.size();
  for (std::size_t offset : offsets) {
    bytes += static_cast<char>(offset >> 8);
    bytes += static_cast<char>(offset & 0xFF);
  }
  auto bigEndian64 = [](std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8)
      out[i] = static_cast<char>(value & 0xFF);
    return out;
  };
  // Trailer: six unused bytes, offset size 2, reference size 1, the object
  // count, the top object and where the offset table starts.
  bytes += std::string(6, '\0') + "\x02\x01";
  bytes += bigEndian64(objects.size()) + bigEndian64(0) + bigEndian64(offsetTable);
  return bytes;
}

TEST(BundleConfiguration, ReadsUTF16Strings) {
  std::string error;
  auto configuration = parseBundleConfiguration(
      binaryPlistWithUTF16(u"quillobraneNotification", u"$(PRODUCT_MODULE_NAME).Caf\u00e9"),
      &error);
  ASSERT_TRUE(configuration) << error;
  EXPECT_EQ(configuration->executable, "quillobraneNotification");
  EXPECT_EQ(configuration->principalClass, "quillobraneNotification.Caf\xC3\xA9");
  EXPECT_EQ(configuration->extensionPoint, kNotificationServiceExtensionPoint);
}

TEST(BundleConfiguration, ExpandsTheModuleNameInThePrincipalClass) {
  std::string error;
  auto configuration = parseBundleConfiguration(plistWith(kServiceExtension), &error);
  ASSERT_TRUE(configuration) << error;
  EXPECT_EQ(configuration->principalClass, "quillobraneNotification.NotificationService");
  EXPECT_EQ(configuration->extensionPoint, kNotificationServiceExtensionPoint);
  EXPECT_EQ(configuration->bundleIdentifier, "com.example.app.notification");
}

TEST(BundleConfiguration, ReadsTheBinaryForm) {
  std::string bytes = binaryForm(plistWith(kServiceExtension));
  ASSERT_FALSE(bytes.empty());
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
        BadCase{"NoExecutable", plistWith(kServiceExtension, ""), "no CFBundleExecutable"},
        // Names with a NUL inside read as no text at all.
        BadCase{"NulInExecutable",
                binaryPlistWithUTF16(std::u16string(u"quillobrane\0Notification", 24),
                                     u"$(PRODUCT_MODULE_NAME).NotificationService"),
                "no CFBundleExecutable"},
        BadCase{"NulInPrincipalClass",
                binaryPlistWithUTF16(u"quillobraneNotification",
                                     std::u16string(u"x.Notification\0Service", 22)),
                "no NSExtensionPrincipalClass"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BundleConfiguration, NamesTheMissingFile) {
  test_support::TemporaryFolder folder;
  std::string error;
  EXPECT_FALSE(readBundleConfiguration(folder.path().string(), &error));
  EXPECT_NE(error.find(folder.path().string() + "/Info.plist"), std::string::npos) << error;
}

}  // namespace
