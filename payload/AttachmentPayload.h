// The attachment a push payload names, and the reader that finds it.
//
// A payload names an attachment like this:
//   { "ab": { "att": { "url": "https://example.com/cat", "type": "jpg" } }, ... }
// Keys are matched exactly (letter case counts, and a key that is not text
// never matches); every other key at every level is ignored.
//
// The reader is a pure function of its argument: call it from any thread.
#pragma once

#include <optional>
#include <string>

#include "content/UserInfo.h"

struct AttachmentPayload {
  // The "url" value when it is text, whole and unchanged (it may be empty or
  // no URL at all: judging it is the caller's business); unset when "url"
  // holds a value of another kind.
  std::optional<std::string> urlText;
  // "." followed by the "type" value when it is text, unchanged; "." alone
  // when "type" holds a value of another kind. Always begins with ".".
  std::string fileExtension;

  friend bool operator==(const AttachmentPayload&, const AttachmentPayload&) = default;
};

// The attachment `userInfo` names, or nothing when it names none that can be
// used: a missing "ab", "att", "url" or "type" entry, or an "ab" or "att" that
// is not a dictionary.
std::optional<AttachmentPayload> readAttachmentPayload(const UserInfoDictionary& userInfo);
