// The extension bundle's configuration: its Info.plist, read with libplist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct BundleConfiguration {
  std::string executable;        // CFBundleExecutable, the module name
  std::string bundleIdentifier;  // CFBundleIdentifier
  std::string extensionPoint;    // NSExtension → NSExtensionPointIdentifier
  std::string principalClass;    // NSExtensionPrincipalClass, $(PRODUCT_MODULE_NAME) expanded
};

inline constexpr std::string_view kNotificationServiceExtensionPoint =
    "com.apple.usernotifications.service";

// Reads a property list (XML or binary) given as bytes. On failure returns
// nothing and sets `*error` to what is wrong, in words.
std::optional<BundleConfiguration> parseBundleConfiguration(std::string_view plistBytes,
                                                            std::string* error);

// Reads `<bundleFolder>/Info.plist`.
std::optional<BundleConfiguration> readBundleConfiguration(const std::string& bundleFolder,
                                                           std::string* error);

// The names a bundle gives itself for people; each empty when absent.
struct BundleNames {
  std::string displayName;  // CFBundleDisplayName
  std::string name;         // CFBundleName
};

// The names in `<bundleFolder>/Info.plist`, any property list holding a
// dictionary, whether or not it configures an extension. On failure returns
// nothing and sets `*error` (when not null) to what is wrong, in words.
std::optional<BundleNames> readBundleNames(const std::string& bundleFolder, std::string* error);
