// Provider requests as the endpoint hands them to validation: method, path,
// header list and body, one request after another on one connection.
//
// The input is a configuration byte, then requests separated by a line "--".
// A request is its method line, its path line, "name: value" header lines, an
// empty line and the body. Bit 0 of the configuration byte makes the
// connection one with a client certificate for the app's topic; bit 1 gives
// the endpoint a signing key (no input can sign with it); bit 2 pins the app
// topic; bit 3 marks the body as cut at the limit.
//
// Checked besides "no crash": every answer's status is the one its reason
// has; an accepted push is a POST to /3/device/<even-length lowercase hex>
// with a canonical lowercase apns-id, a priority of 10, 5 or 1, a collapse id
// of at most 64 bytes, a well-formed topic and a payload within its limit;
// with a signing key, nothing the input wrote is accepted on a token.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "server/apns/Validation.h"

using namespace apns;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// A P-256 key made once per run: requests can name it but never sign with it.
ProviderKey signingKey() {
  static ProviderKey key = [] {
    EVP_PKEY* made = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, made);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, std::size_t(length));
    BIO_free(bio);
    EVP_PKEY_free(made);
    std::string error;
    auto loaded = ProviderKey::fromPem(pem, "KEY1234567", "TEAM123456", &error);
    if (!loaded)
      std::abort();
    return *loaded;
  }();
  return key;
}

struct Request {
  std::string method, path, body;
  HeaderList headers;
};

Request parseRequest(std::string_view text) {
  Request request;
  auto line = [&]() {
    auto end = text.find('\n');
    std::string_view out = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return std::string(out);
  };
  request.method = line();
  request.path = line();
  while (!text.empty()) {
    std::string header = line();
    if (header.empty())
      break;
    auto colon = header.find(':');
    std::string name = header.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : header.substr(colon + 1);
    if (!value.empty() && value.front() == ' ')
      value.erase(value.begin());
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = std::string(text);
  return request;
}

bool isLowerHex(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

bool wellFormedTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > 255 || topic.front() == '.' || topic.back() == '.')
    return false;
  for (char c : topic)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

void check(const ValidationOutcome& outcome,
           const Request& request,
           const EndpointConfig& config,
           const ConnectionAuthState& auth) {
  // Every answer has an apns-id, unless the request sent an empty one.
  bool emptyId = false;
  for (const auto& [name, value] : request.headers) {
    std::string key = name;
    for (auto& c : key)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    emptyId = emptyId || (key == "apns-id" && value.empty());
  }
  if (outcome.apnsId.empty() && !emptyId)
    std::abort();
  if (!outcome.accepted()) {
    if (outcome.reason.empty() || outcome.status == 200 ||
        statusForReason(outcome.reason) != outcome.status)
      std::abort();
    return;
  }
  const AcceptedPush& push = *outcome.push;
  if (outcome.status != 200 || !outcome.reason.empty())
    std::abort();
  if (request.method != "POST" || request.path.rfind("/3/device/", 0) != 0)
    std::abort();
  std::string token = request.path.substr(10);
  for (auto& c : token)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  if (push.deviceToken.empty() || push.deviceToken.size() % 2 != 0 ||
      !isLowerHex(push.deviceToken) || push.deviceToken != token)
    std::abort();
  if (!isCanonicalUuid(push.apnsId) || push.apnsId != outcome.apnsId)
    std::abort();
  for (char c : push.apnsId)
    if (c != '-' && !isLowerHex(std::string(1, c)))
      std::abort();
  if (push.priority != 10 && push.priority != 5 && push.priority != 1)
    std::abort();
  if (push.collapseId.size() > 64 || !wellFormedTopic(push.topic))
    std::abort();
  std::size_t limit =
      push.pushType == "voip" ? config.limits.maxVoipPayloadBytes : config.limits.maxPayloadBytes;
  if (push.payload.empty() || push.payload.size() > limit || push.payload != request.body)
    std::abort();
  if (auth.certificateTopic) {
    if (push.authentication != "certificate")
      std::abort();
  } else if (!config.keys.empty()) {
    // Only a token signed with the key could pass, and no input holds one.
    std::abort();
  } else if (push.authentication != "token-unverified") {
    std::abort();
  }
  if (!config.appTopic.empty() && push.pushType != "mdm" &&
      push.topic.rfind(config.appTopic, 0) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  EndpointConfig config;
  if (flags & 2)
    config.keys.push_back(signingKey());
  if (flags & 4)
    config.appTopic = "com.example.app";
  ConnectionAuthState auth;
  if (flags & 1)
    auth.certificateTopic = "com.example.app";
  bool cut = (flags & 8) != 0;

  for (int count = 0; count < 8 && !rest.empty(); ++count) {
    auto separator = rest.find("\n--\n");
    std::string_view text = rest.substr(0, separator);
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 4);
    Request request = parseRequest(text);
    auto outcome = validateApnsRequest(request.method, request.path, request.headers, request.body,
                                       config, auth, kNow + count * 600, cut);
    check(outcome, request, config, auth);
    if (cut && outcome.accepted())
      std::abort();
  }
  return 0;
}
