#include "posix/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>

namespace posix {

namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// OpenSSL's block functions take an int length: long inputs go in pieces of
// whole groups (3 bytes, 4 characters).
constexpr std::size_t kGroupsAtOnce = 1 << 20;

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 3 * kGroupsAtOnce) {
    std::size_t piece = std::min(3 * kGroupsAtOnce, bytes.size() - at);
    // Writes a terminating NUL after the piece: on the next piece's first
    // character, or on the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(to + written, in + at, int(piece)));
  }
  assert(written == out.size());
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A single character past the last group (six bits) cannot end base64;
  // two or three leave four or two bits over, which must be zero.
  std::size_t left = text.size() % 4;
  if (left == 1)
    return std::nullopt;
  std::string standard(text.size() + (left == 0 ? 0 : 4 - left), '=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t value = kUrlAlphabet.find(text[i]);
    if (value == std::string_view::npos)
      return std::nullopt;
    bool last = i + 1 == text.size();
    if (last && ((left == 2 && (value & 0x0f) != 0) || (left == 3 && (value & 0x03) != 0)))
      return std::nullopt;
    standard[i] = text[i] == '-' ? '+' : text[i] == '_' ? '/' : text[i];
  }
  std::string out(standard.size() / 4 * 3, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(standard.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t at = 0; at < standard.size(); at += 4 * kGroupsAtOnce) {
    std::size_t piece = std::min(4 * kGroupsAtOnce, standard.size() - at);
    int n = EVP_DecodeBlock(to + written, in + at, int(piece));
    if (n < 0)
      return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  // The block decoder counts the padding as zero bytes.
  assert(written == out.size());
  out.resize(out.size() - (left == 0 ? 0 : 3 - (left - 1)));
  return out;
}

}  // namespace posix
