// base64 both ways, for the two places this system writes bytes as text: the
// preview's data: URLs (base64 with padding) and the provider tokens' JWT
// segments (base64url without padding). OpenSSL's block encoder does the
// work. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace posix {

// `bytes` in base64 with '=' padding (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);

// `bytes` in base64url without padding (RFC 4648 section 5).
std::string base64UrlEncode(std::string_view bytes);
// The bytes of strict base64url without padding, as a JWT segment is
// written: '+', '/', '=', blanks and non-zero bits past the last byte are
// refused (nullopt), so that one sequence of bytes has exactly one text.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace posix
