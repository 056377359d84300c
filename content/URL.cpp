#include "content/URL.h"

#include <cstdlib>
#include <memory>

URL URL::fileURLWithPath(std::string_view path) {
  // ':' is encoded too: a path whose first component is a letter and a colon
  // ("/c:/…") would otherwise read as a drive letter, and the parser refuses
  // such file URLs.
  static constexpr std::string_view kKeep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/!$&'()*+,;=@";
  static const char kHex[] = "0123456789ABCDEF";
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::unique_ptr<char, decltype(&free)> cwd(::realpath(".", nullptr), &free);
    absolute = std::string(cwd ? cwd.get() : "") + "/" + absolute;
  }
  URL url;
  url.scheme_ = "file";
  url.path_ = absolute;
  url.text_ = "file://";
  for (unsigned char c : absolute) {
    if (kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      url.text_ += static_cast<char>(c);
    } else {
      url.text_ += '%';
      url.text_ += kHex[c >> 4];
      url.text_ += kHex[c & 0xf];
    }
  }
  return url;
}
