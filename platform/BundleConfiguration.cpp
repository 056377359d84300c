#include "platform/BundleConfiguration.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

// The text under `key`, or empty when there is none. A binary property list
// can hold a string with NUL characters inside, which no name may contain: it
// reads as no text (libplist's plist_get_string_val would abort on it).
std::string stringFor(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING)
    return {};
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value)
    return {};
  std::string result(value, static_cast<std::size_t>(length));
  if (result.find('\0') != std::string::npos)
    return {};
  return result;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool fail(std::string* error, std::string message) {
  if (error)
    *error = std::move(message);
  return false;
}

// The property list's root dictionary, or nothing with `*error` set.
std::unique_ptr<void, PlistDeleter> parseDictionary(std::string_view plistBytes,
                                                    std::string* error) {
  plist_t raw = nullptr;
  if (plistBytes.size() > UINT32_MAX) {
    fail(error, "Info.plist is too large");
    return nullptr;
  }
  plist_from_memory(plistBytes.data(), static_cast<uint32_t>(plistBytes.size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    fail(error, "Info.plist is not a property list holding a dictionary");
    return nullptr;
  }
  return root;
}

// The bytes of `<bundleFolder>/Info.plist`, or nothing with `*error` set.
std::optional<std::string> readInfoPlist(const std::string& bundleFolder, std::string* error) {
  std::string path = bundleFolder + "/Info.plist";
  // Plain reads, no file streams: a stream would set up the C++ locale
  // machinery, which costs the extension process more memory than the whole
  // property list reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int cause = errno;
      ::close(fd);
      fail(error, "cannot read " + path + ": " + std::strerror(cause));
      return std::nullopt;
    }
    if (n == 0)
      break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<BundleConfiguration> parseBundleConfiguration(std::string_view plistBytes,
                                                            std::string* error) {
  std::unique_ptr<void, PlistDeleter> root = parseDictionary(plistBytes, error);
  if (!root)
    return std::nullopt;
  BundleConfiguration configuration;
  configuration.executable = stringFor(root.get(), "CFBundleExecutable");
  configuration.bundleIdentifier = stringFor(root.get(), "CFBundleIdentifier");
  if (configuration.executable.empty()) {
    fail(error, "Info.plist has no CFBundleExecutable text");
    return std::nullopt;
  }
  plist_t extension = plist_dict_get_item(root.get(), "NSExtension");
  if (!extension || plist_get_node_type(extension) != PLIST_DICT) {
    fail(error, "Info.plist has no NSExtension dictionary");
    return std::nullopt;
  }
  configuration.extensionPoint = stringFor(extension, "NSExtensionPointIdentifier");
  configuration.principalClass = stringFor(extension, "NSExtensionPrincipalClass");
  if (configuration.principalClass.empty()) {
    fail(error, "Info.plist's NSExtension has no NSExtensionPrincipalClass text");
    return std::nullopt;
  }
  // The module is the executable's name.
  replaceAll(configuration.principalClass, "$(PRODUCT_MODULE_NAME)", configuration.executable);
  return configuration;
}

std::optional<BundleConfiguration> readBundleConfiguration(const std::string& bundleFolder,
                                                           std::string* error) {
  std::optional<std::string> bytes = readInfoPlist(bundleFolder, error);
  if (!bytes)
    return std::nullopt;
  std::string parseError;
  auto configuration = parseBundleConfiguration(*bytes, &parseError);
  if (!configuration)
    fail(error, bundleFolder + "/Info.plist: " + parseError);
  return configuration;
}

std::optional<BundleNames> readBundleNames(const std::string& bundleFolder, std::string* error) {
  std::optional<std::string> bytes = readInfoPlist(bundleFolder, error);
  if (!bytes)
    return std::nullopt;
  std::string parseError;
  std::unique_ptr<void, PlistDeleter> root = parseDictionary(*bytes, &parseError);
  if (!root) {
    fail(error, bundleFolder + "/Info.plist: " + parseError);
    return std::nullopt;
  }
  return BundleNames{stringFor(root.get(), "CFBundleDisplayName"),
                     stringFor(root.get(), "CFBundleName")};
}
