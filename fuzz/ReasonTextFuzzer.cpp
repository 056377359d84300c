// The reason texts formed from payload values and error descriptions.
//
// Checked besides "no crash": the optional-text form is one line of printable
// text (bytes from 0x80 up pass through) that reads back to exactly the bytes
// it was made from.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/ReasonText.h"

namespace {

// Reads an Optional("…") text back into its bytes; nothing when it is not of
// that form.
std::optional<std::string> readBack(std::string_view text) {
  constexpr std::string_view kOpen = "Optional(\"";
  constexpr std::string_view kClose = "\")";
  if (text.size() < kOpen.size() + kClose.size() || text.substr(0, kOpen.size()) != kOpen ||
      text.substr(text.size() - kClose.size()) != kClose)
    return std::nullopt;
  text = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"')
      return std::nullopt;  // a quote inside is always escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size())
      return std::nullopt;
    switch (text[i]) {
      case '\\':
      case '"':
      case '\'':
        out += text[i];
        break;
      case '0':
        out += '\0';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // \u{XX}
        if (i + 4 >= text.size() || text[i + 1] != '{' || text[i + 4] != '}' ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
          return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string described = optionalTextDescription(text);
  for (unsigned char c : described) {
    if (c < 0x20 || c == 0x7f)
      std::abort();
  }
  if (readBack(described) != text)
    std::abort();

  if (optionalTextDescription(std::nullopt) != "nil")
    std::abort();
  if (cannotParseURLReason(text) != "Cannot parse " + described + " to URL.")
    std::abort();
  std::string failed = attachmentFetchFailedReason(text);
  if (failed.size() < described.size() ||
      failed.compare(failed.size() - described.size(), described.size(), described) != 0)
    std::abort();
  return 0;
}
