// The media types an attachment may have, in one table for every layer: for
// each file name extension attachment creation accepts, the type identifier
// the name gives, the MIME type the content sniffer names such content with
// (platform/media.magic), its kind and what people call it. Attachment
// creation takes the extensions from it, the preview its kinds and words,
// the inbox the types it serves the files with. Constant data and pure
// functions; safe on any thread.
#pragma once

#include <array>
#include <string_view>

enum class AttachmentKind { kImage, kAudio, kVideo };

struct AttachmentType {
  std::string_view extension;  // lower case, without the dot
  std::string_view uti;
  std::string_view mimeType;
  AttachmentKind kind;
  std::string_view noun;  // "JPEG image"
};

inline constexpr std::array<AttachmentType, 18> kAttachmentTypes{{
    {"jpg", "public.jpeg", "image/jpeg", AttachmentKind::kImage, "JPEG image"},
    {"jpeg", "public.jpeg", "image/jpeg", AttachmentKind::kImage, "JPEG image"},
    {"jpe", "public.jpeg", "image/jpeg", AttachmentKind::kImage, "JPEG image"},
    {"png", "public.png", "image/png", AttachmentKind::kImage, "PNG image"},
    {"gif", "com.compuserve.gif", "image/gif", AttachmentKind::kImage, "GIF image"},
    {"aif", "public.aiff-audio", "audio/x-aiff", AttachmentKind::kAudio, "AIFF audio"},
    {"aiff", "public.aiff-audio", "audio/x-aiff", AttachmentKind::kAudio, "AIFF audio"},
    {"aifc", "public.aiff-audio", "audio/x-aiff", AttachmentKind::kAudio, "AIFF audio"},
    {"wav", "com.microsoft.waveform-audio", "audio/x-wav", AttachmentKind::kAudio, "WAV audio"},
    {"wave", "com.microsoft.waveform-audio", "audio/x-wav", AttachmentKind::kAudio, "WAV audio"},
    {"mp3", "public.mp3", "audio/mpeg", AttachmentKind::kAudio, "MP3 audio"},
    {"m4a", "public.mpeg-4-audio", "audio/mp4", AttachmentKind::kAudio, "MPEG-4 audio"},
    {"mpg", "public.mpeg", "video/mpeg", AttachmentKind::kVideo, "MPEG video"},
    {"mpeg", "public.mpeg", "video/mpeg", AttachmentKind::kVideo, "MPEG video"},
    {"m2v", "public.mpeg-2-video", "video/mpeg", AttachmentKind::kVideo, "MPEG video"},
    {"mp4", "public.mpeg-4", "video/mp4", AttachmentKind::kVideo, "MPEG-4 video"},
    {"m4v", "public.mpeg-4", "video/mp4", AttachmentKind::kVideo, "MPEG-4 video"},
    {"avi", "public.avi", "video/x-msvideo", AttachmentKind::kVideo, "AVI video"},
}};

// The row of `extension` (without the dot, in any case), or null.
inline const AttachmentType* attachmentTypeForExtension(std::string_view extension) {
  for (const auto& type : kAttachmentTypes) {
    bool same = type.extension.size() == extension.size();
    for (std::size_t i = 0; same && i < extension.size(); ++i) {
      char c = extension[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == type.extension[i];
    }
    if (same)
      return &type;
  }
  return nullptr;
}

// The first row of `mimeType` (its kind and noun are those of every row of
// it), or null.
inline const AttachmentType* attachmentTypeForMimeType(std::string_view mimeType) {
  for (const auto& type : kAttachmentTypes) {
    if (type.mimeType == mimeType)
      return &type;
  }
  return nullptr;
}
