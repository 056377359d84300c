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
    if (configuration->executable.empty() || configuration->principalClass.empty())
      std::abort();
    if (configuration->principalClass.find("$(PRODUCT_MODULE_NAME)") != std::string::npos &&
        configuration->executable.find("$(PRODUCT_MODULE_NAME)") == std::string::npos)
      std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
