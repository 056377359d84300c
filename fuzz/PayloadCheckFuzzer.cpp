// Push payloads as notification-host receives them: the device's payload check
// and the content it builds.
//
// Checked besides "no crash": a payload over 4096 bytes is never accepted; an
// accepted one is a JSON object with an "aps" dictionary whose content carries
// the whole payload as its user info; the extension runs exactly when no
// reason says otherwise; and the attachment URL text agrees with the
// extension's own payload reader; the user info written with the payload's
// number texts reads back as the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/UserInfoJSON.h"
#include "device/PayloadCheck.h"
#include "device/ReportText.h"
#include "payload/AttachmentPayload.h"

using namespace device;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PayloadCheck check = checkPayload(bytes);
  if (!check.ok()) {
    if (check.content || check.runsExtension)
      std::abort();
    return 0;
  }
  if (size > kMaxPayloadBytes)
    std::abort();
  if (!check.payload.is_object() || !check.payload.contains("aps") ||
      !check.payload["aps"].is_object() || !check.content)
    std::abort();
  if (!(check.content->userInfo() == userInfoFromJSON(check.payload)))
    std::abort();
  if (check.runsExtension != check.notRunReason.empty())
    std::abort();
  if (check.runsExtension && check.content->title().empty() && check.content->subtitle().empty() &&
      check.content->body().empty())
    std::abort();

  nlohmann::json userInfo = userInfoToJSON(check.content->userInfo());
  nlohmann::json reread =
      nlohmann::json::parse(dumpWithNumberTexts(userInfo, numberTextsOf(bytes), 2), nullptr, false);
  if (reread.is_discarded() || reread != userInfo)
    std::abort();

  auto payload = readAttachmentPayload(check.content->userInfo());
  if (payload && payload->urlText && attachmentURLText(check.payload) != *payload->urlText)
    std::abort();
  return 0;
}
