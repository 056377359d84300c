// The bundle's Info.plist, as XML or binary property list bytes.
//
// Checked besides "no crash": a configuration is read only with the
// executable and principal class it needs, and a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/BundleConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto configuration = parseBundleConfiguration(bytes, &error);
  if (configuration) {
    // (The module name is put in once: an executable name ending in "$"
    // before "(PRODUCT_MODULE_NAME)" leaves that text in the class name.)
    if (configuration->executable.empty() || configuration->principalClass.empty())
      std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
