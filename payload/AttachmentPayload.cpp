#include "payload/AttachmentPayload.h"

std::optional<AttachmentPayload> readAttachmentPayload(const UserInfoDictionary& userInfo) {
  const UserInfoValue* ab = userInfo.find("ab");
  if (!ab)
    return std::nullopt;
  // An "ab" or "att" that holds something other than a dictionary names no
  // attachment, just as a missing one does.
  const UserInfoDictionary* container = ab->asDictionary();
  if (!container)
    return std::nullopt;

  const UserInfoValue* att = container->find("att");
  if (!att)
    return std::nullopt;
  const UserInfoDictionary* description = att->asDictionary();
  if (!description)
    return std::nullopt;

  const UserInfoValue* url = description->find("url");
  if (!url)
    return std::nullopt;
  std::optional<std::string> urlText;
  if (const std::string* text = url->asText())
    urlText = *text;

  // "type" is required even when "url" is not text.
  const UserInfoValue* type = description->find("type");
  if (!type)
    return std::nullopt;
  const std::string* typeText = type->asText();

  return AttachmentPayload{std::move(urlText), "." + (typeText ? *typeText : std::string())};
}
