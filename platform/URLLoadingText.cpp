#include "platform/URLLoadingText.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace url_loading::detail {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::string urlPart(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value)
    return {};
  std::string result(value);
  curl_free(value);
  return result;
}

}  // namespace

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string seconds(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return std::string(buffer) + (value == 1 ? " second" : " seconds");
}

std::string redactedForLog(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  std::string out(text);
  auto schemeEnd = out.find("://");
  if (schemeEnd != std::string::npos) {
    auto authorityStart = schemeEnd + 3;
    auto authorityEnd = out.find('/', authorityStart);
    if (authorityEnd == std::string::npos)
      authorityEnd = out.size();
    auto at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authorityStart)
      out.erase(authorityStart, at + 1 - authorityStart);
  }
  return out;
}

std::string schemeOf(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return {};
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed)
      return {};
  }
  return lowercase(text.substr(0, colon));
}

Endpoint endpointOf(const std::string& text) {
  Endpoint endpoint;
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return endpoint;
  endpoint.host = urlPart(handle.get(), CURLUPART_HOST);
  std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  endpoint.hostAndPort = port.empty() ? endpoint.host : endpoint.host + ":" + port;
  return endpoint;
}

std::string mimeTypeOf(const char* contentType) {
  if (!contentType)
    return {};
  std::string_view value(contentType);
  return lowercase(trimmed(value.substr(0, value.find(';'))));
}

}  // namespace url_loading::detail
