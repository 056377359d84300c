// Push payloads: the bytes are parsed as JSON the way the platform decodes a
// payload, turned into user info, and read for the attachment they name.
//
// Checked besides "no crash": the user info survives a trip back through
// JSON unchanged, and the attachment reader agrees with a reading of the
// same payload done on the JSON itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "content/UserInfoJSON.h"
#include "payload/AttachmentPayload.h"

namespace {

// What the payload names, read straight from the JSON.
std::optional<AttachmentPayload> expectedPayload(const nlohmann::json& json) {
  if (!json.is_object())
    return std::nullopt;
  auto ab = json.find("ab");
  if (ab == json.end() || !ab->is_object())
    return std::nullopt;
  auto att = ab->find("att");
  if (att == ab->end() || !att->is_object())
    return std::nullopt;
  auto url = att->find("url");
  auto type = att->find("type");
  if (url == att->end() || type == att->end())
    return std::nullopt;
  AttachmentPayload payload;
  if (url->is_string())
    payload.urlText = url->get<std::string>();
  payload.fileExtension = "." + (type->is_string() ? type->get<std::string>() : std::string());
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded())
    return 0;

  UserInfoDictionary userInfo = userInfoFromJSON(json);
  if (!json.is_object() && !userInfo.empty())
    std::abort();

  // Decoded, encoded and decoded again: the same user info.
  if (!(userInfoFromJSON(userInfoToJSON(userInfo)) == userInfo))
    std::abort();

  std::optional<AttachmentPayload> payload = readAttachmentPayload(userInfo);
  if (payload != expectedPayload(json))
    std::abort();
  if (payload && (payload->fileExtension.empty() || payload->fileExtension[0] != '.'))
    std::abort();
  return 0;
}
