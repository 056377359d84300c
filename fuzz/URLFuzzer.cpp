// URL texts as payloads carry them, and file paths as downloads produce them.
//
// Checked besides "no crash": a URL keeps its text whole; its scheme is in
// lower case; text with a character RFC 3986 does not allow is refused; and
// the file URL made for any absolute path is one the parser accepts back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/URL.h"

namespace {

bool isURIText(std::string_view text) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "-._~:/?#[]@!$&'()*+,;=%";
  return text.find_first_not_of(kAllowed) == std::string_view::npos;
}

bool isLowerCaseScheme(std::string_view scheme) {
  if (scheme.empty() || !std::islower(static_cast<unsigned char>(scheme[0])))
    return false;
  for (char c : scheme) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '+' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = URL::fromString(text)) {
    if (url->absoluteString() != text)
      std::abort();
    if (!isLowerCaseScheme(url->scheme()))
      std::abort();
    if (!isURIText(text))
      std::abort();
    if (url->isFileURL() != (url->scheme() == "file"))
      std::abort();
  }

  // Any absolute path: its file URL is URI text that parses back as a file
  // URL.
  std::string path = "/" + std::string(text);
  URL file = URL::fileURLWithPath(path);
  if (file.path() != path || !file.isFileURL() || !isURIText(file.absoluteString()))
    std::abort();
  auto reparsed = URL::fromString(file.absoluteString());
  if (!reparsed || !reparsed->isFileURL())
    std::abort();
  return 0;
}
