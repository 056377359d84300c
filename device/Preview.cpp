#include "device/Preview.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// ---------------------------------------------------------------------------
// Text and URLs

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 0x3f];
  }
  if (std::size_t left = bytes.size() - i; left > 0) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = left == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += left == 2 ? kAlphabet[(b1 & 0x0f) << 2] : '=';
    out += '=';
  }
  return out;
}

// "file://" + `path` with every byte but unreserved characters and '/'
// percent-encoded, so that the URL holds no quote, blank or markup character
// whatever the file is called.
std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0f];
    }
  }
  return url;
}

// The first character of `text` (a whole UTF-8 sequence), upper-cased when
// it is a letter of ASCII.
std::string initial(const std::string& text) {
  if (text.empty())
    return "?";
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  std::string first = text.substr(0, length);
  if (length == 1 && first[0] >= 'a' && first[0] <= 'z')
    first[0] = static_cast<char>(first[0] - 'a' + 'A');
  return first;
}

std::string sizeText(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// ---------------------------------------------------------------------------
// Image headers

std::uint32_t bigEndian16(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return (bigEndian16(bytes, at) << 16) | bigEndian16(bytes, at + 2);
}

std::uint32_t littleEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

// The Exif orientation (1 to 8) an APP1 segment's body holds, or 1.
int exifOrientation(std::string_view segment) {
  if (segment.size() < 14 || segment.substr(0, 6) != std::string_view("Exif\0\0", 6))
    return 1;
  std::string_view tiff = segment.substr(6);
  bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM")
    return 1;
  auto u16 = [&](std::size_t at) {
    return little ? littleEndian16(tiff, at) : bigEndian16(tiff, at);
  };
  auto u32 = [&](std::size_t at) {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  std::size_t directory = u32(4);
  if (directory + 2 > tiff.size())
    return 1;
  std::size_t entries = u16(directory);
  for (std::size_t i = 0; i < entries; ++i) {
    std::size_t entry = directory + 2 + i * 12;
    if (entry + 12 > tiff.size())
      break;
    if (u16(entry) == 0x0112) {
      auto value = static_cast<int>(u16(entry + 8));
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

std::optional<PixelSize> jpegPixelSize(std::string_view bytes) {
  int orientation = 1;
  std::size_t at = 2;  // after the start-of-image marker
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff)
      return std::nullopt;
    auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda)  // end of image, start of scan: no frame header
      return std::nullopt;
    std::size_t length = bigEndian16(bytes, at + 2);
    if (length < 2 || at + 2 + length > bytes.size())
      return std::nullopt;
    std::string_view body = bytes.substr(at + 4, length - 2);
    if (marker == 0xe1) {
      orientation = exifOrientation(body);
    } else if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
               marker != 0xcc) {
      // Start of frame: precision, height, width.
      if (body.size() < 5)
        return std::nullopt;
      PixelSize size{bigEndian16(body, 3), bigEndian16(body, 1)};
      // Orientations 5 to 8 turn the picture by a quarter.
      if (orientation >= 5)
        std::swap(size.width, size.height);
      if (size.width == 0 || size.height == 0)
        return std::nullopt;
      return size;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Media

enum class MediaKind { kImage, kVideo, kAudio };

struct KnownMedia {
  std::string_view mimeType;
  MediaKind kind;
  std::string_view noun;
};

// The MIME types an attachment may have been sniffed as. The page's data:
// URLs take their type from this table, never from the answer's text.
constexpr std::array<KnownMedia, 10> kKnownMedia{{
    {"image/jpeg", MediaKind::kImage, "JPEG image"},
    {"image/png", MediaKind::kImage, "PNG image"},
    {"image/gif", MediaKind::kImage, "GIF image"},
    {"video/mp4", MediaKind::kVideo, "MPEG-4 video"},
    {"video/mpeg", MediaKind::kVideo, "MPEG video"},
    {"video/x-msvideo", MediaKind::kVideo, "AVI video"},
    {"audio/mp4", MediaKind::kAudio, "MPEG-4 audio"},
    {"audio/mpeg", MediaKind::kAudio, "MP3 audio"},
    {"audio/x-wav", MediaKind::kAudio, "WAV audio"},
    {"audio/x-aiff", MediaKind::kAudio, "AIFF audio"},
}};

const KnownMedia* knownMedia(const std::string& mimeType) {
  for (const auto& media : kKnownMedia) {
    if (media.mimeType == mimeType)
      return &media;
  }
  return nullptr;
}

// What the page shows of the first attachment.
struct PreviewMedia {
  const UNNotificationAttachment* attachment = nullptr;
  const KnownMedia* known = nullptr;
  std::string path;
  std::string source;  // the data: or file:// URL; empty when it cannot be shown
  bool embedded = false;
  std::optional<PixelSize> pixels;
  std::string problem;  // why it cannot be shown, in words
};

// Reads at most `limit` bytes of the file at `path`. False with errno set
// when it cannot be opened or read.
bool readHead(const std::string& path, std::size_t limit, std::string* bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  bytes->resize(limit);
  std::size_t filled = 0;
  while (filled < limit) {
    ssize_t n = ::read(fd, bytes->data() + filled, limit - filled);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0)
      break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes->resize(filled);
  return true;
}

PreviewMedia loadMedia(const UNNotificationAttachment& attachment, const PreviewOptions& options) {
  // Enough of a file's head to hold a JPEG's Exif and frame header.
  constexpr std::size_t kHeadBytes = 512 * 1024;
  PreviewMedia media;
  media.attachment = &attachment;
  media.known = knownMedia(attachment.mimeType());
  if (!attachment.url().isFileURL()) {
    media.problem = "The attachment is not a file in the attachment store.";
    return media;
  }
  media.path = attachment.url().path();
  if (!media.known) {
    media.problem = "The page cannot show media of this type.";
    return media;
  }
  media.embedded = !options.mediaURL && attachment.size() <= options.embedLimit;
  std::string bytes;
  std::size_t wanted =
      media.embedded ? static_cast<std::size_t>(attachment.size()) + 1 : kHeadBytes;
  if (!readHead(media.path, wanted, &bytes)) {
    std::string reason = std::strerror(errno);
    media.problem = "The attachment's file " + media.path + " cannot be read: " + reason + ".";
    media.embedded = false;
    return media;
  }
  if (media.embedded && bytes.size() != attachment.size()) {
    media.problem = "The attachment's file " + media.path + " is no longer " +
                    std::to_string(attachment.size()) + " bytes long.";
    media.embedded = false;
    return media;
  }
  if (media.known->kind == MediaKind::kImage)
    media.pixels = imagePixelSize(bytes);
  if (media.embedded)
    media.source = "data:" + std::string(media.known->mimeType) + ";base64," + base64(bytes);
  else if (options.mediaURL)
    media.source = options.mediaURL(media.path);
  else
    media.source = fileURL(media.path);
  if (media.source.empty())
    media.problem = "The attachment's file " + media.path + " is not served to this page.";
  return media;
}

// ---------------------------------------------------------------------------
// The page

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; img-src data: file:; media-src data: file:; "
    "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

constexpr std::string_view kStyle = R"css(
:root {
  color-scheme: light;
  --ink: #1c1c1e;
  --muted: #6b6b70;
  --line: #e3e3e8;
  --panel: #ffffff;
  --page: #f2f2f5;
  --accent: #2f6fde;
  --good: #1f8a4c;
  --warn: #b25e00;
  --bad: #c0392b;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", "Noto Sans",
    "DejaVu Sans", Arial, sans-serif;
  font-size: 16px;
  line-height: 1.4;
  color: var(--ink);
  background: var(--page);
}
* { box-sizing: border-box; }
body { margin: 0; }
p, h1, h2, h3, ul, dl, dd { margin: 0; }
code, pre { font-family: ui-monospace, "SF Mono", Menlo, Consolas, "DejaVu Sans Mono", monospace;
  font-size: 0.82em; }

.page { max-width: 1180px; margin: 0 auto; padding: 24px 16px 40px; }
.page-head { margin-bottom: 20px; }
.page-head h1 { font-size: 1.35rem; letter-spacing: -0.01em; }
.page-head p { color: var(--muted); margin-top: 2px; }
.columns { display: grid; grid-template-columns: minmax(0, 1fr); gap: 24px; align-items: start; }
@media (min-width: 880px) {
  .page { padding: 40px 32px 56px; }
  .columns { grid-template-columns: 420px minmax(0, 1fr); gap: 40px; }
}

/* The device's screen. */
.screen {
  border-radius: 36px;
  padding: 22px 12px 26px;
  background:
    radial-gradient(120% 70% at 20% 0%, #6d83f2 0%, rgba(109, 131, 242, 0) 60%),
    radial-gradient(90% 60% at 100% 40%, #d86fb0 0%, rgba(216, 111, 176, 0) 65%),
    linear-gradient(180deg, #2b3a8c 0%, #402a6b 55%, #1d1733 100%);
  box-shadow: 0 12px 40px rgba(30, 20, 60, 0.25);
  color: #fff;
}
.screen-label {
  font-size: 0.72rem; font-weight: 600; letter-spacing: 0.08em; text-transform: uppercase;
  color: rgba(255, 255, 255, 0.72); margin: 0 8px 8px;
}
.screen-label + * { margin-bottom: 22px; }

.card {
  background: rgba(250, 250, 252, 0.86);
  color: var(--ink);
  border-radius: 20px;
  box-shadow: 0 2px 10px rgba(0, 0, 0, 0.12);
  overflow: hidden;
}

.banner { display: flex; gap: 10px; padding: 12px 12px 12px 12px; align-items: flex-start; }
.app-icon {
  flex: none; width: 38px; height: 38px; border-radius: 9px;
  display: flex; align-items: center; justify-content: center;
  font-weight: 700; font-size: 1.15rem; color: #fff;
  background: linear-gradient(145deg, #4f8ef7, #6a4fd8);
}
.app-icon.small { width: 22px; height: 22px; border-radius: 6px; font-size: 0.75rem; }
.banner-main { flex: 1; min-width: 0; }
.banner-head { display: flex; gap: 8px; align-items: baseline; }
.app-name {
  flex: 1; min-width: 0; font-size: 0.8rem; color: var(--muted);
  text-transform: uppercase; letter-spacing: 0.03em;
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
}
.when { flex: none; font-size: 0.8rem; color: var(--muted); }
.banner-row { display: flex; gap: 10px; align-items: flex-start; margin-top: 1px; }
.banner-text { flex: 1; min-width: 0; }
.title { font-weight: 650; overflow-wrap: anywhere; }
.subtitle { font-weight: 500; overflow-wrap: anywhere; }
.body { white-space: pre-line; overflow-wrap: anywhere; }
.banner .title, .banner .subtitle {
  white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
}
.banner .body {
  display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 4; overflow: hidden;
}
.thumb {
  flex: none; width: 46px; height: 46px; border-radius: 9px; overflow: hidden;
  background: #d9d9e0; position: relative; margin-top: 2px;
}
.thumb img, .thumb video { width: 100%; height: 100%; object-fit: cover; display: block; }
.thumb.play::after {
  content: ""; position: absolute; left: 50%; top: 50%; transform: translate(-35%, -50%);
  border-style: solid; border-width: 8px 0 8px 13px;
  border-color: transparent transparent transparent rgba(255, 255, 255, 0.92);
  filter: drop-shadow(0 0 2px rgba(0, 0, 0, 0.5));
}
.thumb.sound { background: linear-gradient(145deg, #ff7a59, #e0417a); }
.thumb svg { width: 100%; height: 100%; display: block; }

.expanded .media { background: #111; display: flex; justify-content: center; }
.expanded .media img, .expanded .media video {
  display: block; width: 100%; height: auto; max-height: 70vh; object-fit: contain;
}
.expanded .media.sound { background: linear-gradient(145deg, #ff7a59, #e0417a); padding: 22px 16px; }
.expanded .media audio { width: 100%; display: block; }
.expanded .media.missing {
  background: #ececf1; color: var(--muted); padding: 22px 16px; font-size: 0.9rem;
}
.expanded-text { padding: 12px 16px 16px; }
.expanded-head { display: flex; gap: 8px; align-items: center; margin-bottom: 6px; }
.expanded-head .app-name { flex: 1; }

/* What happened. */
.panel {
  background: var(--panel); border-radius: 16px; padding: 20px;
  border: 1px solid var(--line);
}
.panel h2 { font-size: 1.1rem; margin-bottom: 10px; }
.panel h3 { font-size: 0.8rem; text-transform: uppercase; letter-spacing: 0.06em;
  color: var(--muted); margin: 20px 0 6px; }
.verdict { padding: 10px 12px; border-radius: 10px; font-weight: 600; margin-bottom: 14px;
  border-left: 4px solid; }
.verdict.attached { background: #e8f6ee; border-color: var(--good); }
.verdict.fallback { background: #fff3e3; border-color: var(--warn); }
.verdict.not-run { background: #eef1f8; border-color: var(--accent); }
.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 6px 16px; }
.facts dt { color: var(--muted); }
.facts dd { overflow-wrap: anywhere; }
.answered { display: inline-block; padding: 0 8px; border-radius: 999px; font-size: 0.8rem;
  font-weight: 600; background: #eef1f8; color: var(--accent); margin-right: 6px; }
.answered.expiry { background: #fff3e3; color: var(--warn); }
.answered.none { background: #fbe9e7; color: var(--bad); }
.panel ul { padding: 0; }
.reasons li, .warnings li, .notes li { margin: 4px 0 4px 18px; overflow-wrap: anywhere; }
.reasons li::marker { color: var(--warn); }
.warnings li::marker { color: var(--bad); }
details { margin-top: 20px; }
summary { cursor: pointer; color: var(--accent); font-weight: 600; }
pre.log {
  margin: 8px 0 0; padding: 10px 12px; background: #f6f6f9; border-radius: 8px;
  border: 1px solid var(--line); white-space: pre-wrap; overflow-wrap: anywhere;
}
)css";

// An inline picture of a sound wave, for audio thumbnails. Constant markup.
constexpr std::string_view kSoundGlyph =
    R"svg(<svg viewBox="0 0 46 46" aria-hidden="true"><g fill="#fff">)svg"
    R"svg(<rect x="9" y="19" width="3" height="8" rx="1.5"/>)svg"
    R"svg(<rect x="15" y="14" width="3" height="18" rx="1.5"/>)svg"
    R"svg(<rect x="21" y="10" width="3" height="26" rx="1.5"/>)svg"
    R"svg(<rect x="27" y="15" width="3" height="16" rx="1.5"/>)svg"
    R"svg(<rect x="33" y="20" width="3" height="6" rx="1.5"/></g></svg>)svg";

std::string answeredText(const std::string& answered) {
  if (answered == "handler")
    return "through its content handler";
  if (answered == "expiry")
    return "after the expiry notice: the time ran out";
  return "no answer: the original content is shown";
}

class Page {
 public:
  void raw(std::string_view markup) { out_ += markup; }
  void text(std::string_view text) { out_ += htmlEscape(text); }
  // <tag attributes>escaped text</tag>, or nothing when `content` is empty.
  void element(std::string_view tag, std::string_view attributes, const std::string& content) {
    if (content.empty())
      return;
    out_ += '<';
    out_ += tag;
    if (!attributes.empty()) {
      out_ += ' ';
      out_ += attributes;
    }
    out_ += '>';
    text(content);
    out_ += "</";
    out_ += tag;
    out_ += '>';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void renderTexts(Page& page, const UNNotificationContent& content) {
  page.element("p", "class=\"title\" data-field=\"title\"", content.title());
  page.element("p", "class=\"subtitle\" data-field=\"subtitle\"", content.subtitle());
  page.element("p", "class=\"body\" data-field=\"body\"", content.body());
}

std::string sizeAttributes(const PreviewMedia& media) {
  if (!media.pixels)
    return "";
  std::string width = std::to_string(media.pixels->width);
  std::string height = std::to_string(media.pixels->height);
  return " width=\"" + width + "\" height=\"" + height + "\" data-pixel-width=\"" + width +
         "\" data-pixel-height=\"" + height + "\"";
}

void renderThumbnail(Page& page, const PreviewMedia& media) {
  if (media.source.empty())
    return;
  std::string source = htmlEscape(media.source);
  switch (media.known->kind) {
    case MediaKind::kImage:
      page.raw("<div class=\"thumb\"><img class=\"thumb-media\" alt=\"\" src=\"" + source + "\"" +
               sizeAttributes(media) + "></div>");
      break;
    case MediaKind::kVideo:
      page.raw(
          "<div class=\"thumb play\"><video class=\"thumb-media\" muted playsinline "
          "preload=\"metadata\" tabindex=\"-1\" aria-hidden=\"true\" src=\"" +
          source + "\"></video></div>");
      break;
    case MediaKind::kAudio:
      page.raw("<div class=\"thumb sound\">");
      page.raw(kSoundGlyph);
      page.raw("</div>");
      break;
  }
}

void renderFullMedia(Page& page, const PreviewMedia& media) {
  if (media.source.empty()) {
    page.raw("<div class=\"media missing\">");
    page.text(media.problem);
    page.raw("</div>");
    return;
  }
  std::string source = htmlEscape(media.source);
  std::string label =
      htmlEscape(media.attachment->identifier().empty() ? std::string(media.known->noun)
                                                        : media.attachment->identifier());
  switch (media.known->kind) {
    case MediaKind::kImage:
      page.raw(
          "<div class=\"media\"><img class=\"attachment-media\" data-field=\"attachment\" "
          "alt=\"" +
          label + "\" src=\"" + source + "\"" + sizeAttributes(media) + "></div>");
      break;
    case MediaKind::kVideo:
      page.raw(
          "<div class=\"media\"><video class=\"attachment-media\" data-field=\"attachment\" "
          "controls playsinline preload=\"metadata\" aria-label=\"" +
          label + "\" src=\"" + source + "\"></video></div>");
      break;
    case MediaKind::kAudio:
      page.raw(
          "<div class=\"media sound\"><audio class=\"attachment-media\" "
          "data-field=\"attachment\" controls preload=\"metadata\" aria-label=\"" +
          label + "\" src=\"" + source + "\"></audio></div>");
      break;
  }
}

void renderList(Page& page,
                std::string_view heading,
                std::string_view attributes,
                const std::vector<std::string>& items) {
  if (items.empty())
    return;
  page.raw("<section ");
  page.raw(attributes);
  page.raw("><h3>");
  page.raw(heading);
  page.raw("</h3><ul>");
  for (const auto& item : items)
    page.element("li", "", item);
  page.raw("</ul></section>");
}

void renderFact(Page& page,
                std::string_view label,
                std::string_view field,
                const std::string& value) {
  if (value.empty())
    return;
  page.raw("<dt>");
  page.raw(label);
  page.raw("</dt><dd data-field=\"");
  page.raw(field);
  page.raw("\">");
  page.text(value);
  page.raw("</dd>");
}

void renderCodeFact(Page& page,
                    std::string_view label,
                    std::string_view field,
                    const std::string& value) {
  if (value.empty())
    return;
  page.raw("<dt>");
  page.raw(label);
  page.raw("</dt><dd data-field=\"");
  page.raw(field);
  page.raw("\"><code>");
  page.text(value);
  page.raw("</code></dd>");
}

std::string attachmentFact(const PreviewMedia& media) {
  const UNNotificationAttachment& attachment = *media.attachment;
  std::string text = media.known ? std::string(media.known->noun) : attachment.mimeType();
  if (!attachment.type().empty())
    text += ", " + attachment.type();
  text += ", " + sizeText(attachment.size());
  if (media.pixels) {
    text += ", " + std::to_string(media.pixels->width) + " \u00d7 " +
            std::to_string(media.pixels->height) + " pixels";
  }
  if (!media.source.empty())
    text += media.embedded ? "; embedded in this page" : "; shown from the attachment store";
  return text;
}

void renderPanel(Page& page,
                 const ShownNotification& shown,
                 const std::optional<PreviewMedia>& media) {
  const UNNotificationContent& content = *shown.content;
  page.raw("<aside class=\"panel\" aria-label=\"What happened\"><h2>What happened</h2>");
  if (media) {
    page.raw(
        "<p class=\"verdict attached\" data-field=\"verdict\">Shown with the extension's "
        "attachment.</p>");
  } else if (shown.ran) {
    page.raw(
        "<p class=\"verdict fallback\" data-field=\"verdict\">Shown without an attachment: "
        "the original content.</p>");
  } else {
    page.raw(
        "<p class=\"verdict not-run\" data-field=\"verdict\">Shown as it came: the "
        "extension did not run.</p>");
  }

  page.raw("<dl class=\"facts\">");
  renderFact(page, "Extension", "ran", shown.ran ? "ran" : "did not run");
  if (shown.ran) {
    page.raw("<dt>Answered</dt><dd data-field=\"answered\"><span class=\"answered ");
    page.text(shown.answered);
    page.raw("\">");
    page.text(shown.answered);
    page.raw("</span>");
    page.text(answeredText(shown.answered));
    page.raw("</dd>");
    renderFact(page, "Took", "elapsed", std::to_string(shown.elapsedMs) + " ms");
  }
  if (media) {
    renderFact(page, "Attachment", "attachment-facts", attachmentFact(*media));
    renderCodeFact(page, "Stored as", "attachment-path", media->path);
  }
  if (auto badge = content.badge())
    renderFact(page, "Badge", "badge", std::to_string(*badge));
  if (auto sound = content.sound())
    renderFact(page, "Sound", "sound", *sound);
  renderFact(page, "Thread", "thread", content.threadIdentifier());
  renderFact(page, "Category", "category", content.categoryIdentifier());
  renderCodeFact(page, "Request", "request", shown.requestIdentifier);
  if (shown.ready.is_object() && shown.ready.contains("principalClass") &&
      shown.ready["principalClass"].is_string()) {
    renderCodeFact(page, "Class", "class", shown.ready["principalClass"].get<std::string>());
  }
  renderCodeFact(page, "Bundle", "bundle", shown.bundle);
  renderFact(page, "For app", "target-bundle", shown.simulatorTargetBundle);
  renderFact(page, "Process", "ending", shown.ending);
  page.raw("</dl>");

  if (!shown.notRunReason.empty()) {
    page.raw(
        "<section class=\"reasons\" data-part=\"not-run\"><h3>Why the extension did not "
        "run</h3>");
    page.element("p", "data-field=\"not-run-reason\"", shown.notRunReason);
    page.raw("</section>");
  }
  renderList(page, "Why there is no attachment", "class=\"reasons\" data-part=\"fallback-reasons\"",
             shown.fallbackReasons);
  if (media && !media->problem.empty())
    renderList(page, "Not shown here", "class=\"reasons\" data-part=\"media-problem\"",
               {media->problem});
  renderList(page, "Warnings", "class=\"warnings\" data-part=\"warnings\"", shown.warnings);
  renderList(page, "Notes", "class=\"notes\" data-part=\"notes\"", shown.notes);

  if (!shown.log.empty()) {
    page.raw("<details data-part=\"log\"><summary>The extension's log (");
    page.text(std::to_string(shown.log.size()) + (shown.log.size() == 1 ? " line" : " lines"));
    page.raw(")</summary><pre class=\"log\">");
    for (const auto& line : shown.log) {
      page.text(line);
      page.raw("\n");
    }
    page.raw("</pre></details>");
  }
  page.raw("</aside>");
}

void renderDevice(Page& page,
                  const UNNotificationContent& content,
                  const std::optional<PreviewMedia>& media,
                  const std::string& appName) {
  page.raw(
      "<section class=\"device\" aria-label=\"As the device shows it\"><div class=\"screen\">"
      "<p class=\"screen-label\">Lock screen</p>\n");
  page.raw(
      "<article class=\"card banner\" data-part=\"banner\"><div class=\"app-icon\" "
      "aria-hidden=\"true\">");
  page.text(initial(appName));
  page.raw("</div><div class=\"banner-main\"><div class=\"banner-head\">");
  page.element("span", "class=\"app-name\" data-field=\"app\"", appName);
  page.raw(
      "<span class=\"when\">now</span></div><div class=\"banner-row\"><div "
      "class=\"banner-text\">");
  renderTexts(page, content);
  page.raw("</div>");
  if (media)
    renderThumbnail(page, *media);
  page.raw("</div></div></article>\n");

  page.raw(
      "<p class=\"screen-label\">Expanded</p>\n<article class=\"card expanded\" "
      "data-part=\"expanded\">");
  if (media)
    renderFullMedia(page, *media);
  page.raw(
      "<div class=\"expanded-text\"><div class=\"expanded-head\"><div class=\"app-icon "
      "small\" aria-hidden=\"true\">");
  page.text(initial(appName));
  page.raw("</div>");
  page.element("span", "class=\"app-name\"", appName);
  page.raw("<span class=\"when\">now</span></div>");
  renderTexts(page, content);
  page.raw("</div></article>\n</div></section>\n");
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
          out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += "\uFFFD";
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A whole, shortest-form UTF-8 sequence of a scalar value, or U+FFFD for
    // the byte.
    std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                         : c >= 0xe0 && c <= 0xef ? 3
                         : c >= 0xf0 && c <= 0xf4 ? 4
                                                  : 0;
    bool whole = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (whole && length >= 3) {
      auto second = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) ||
          (c == 0xf0 && second < 0x90) || (c == 0xf4 && second > 0x8f))
        whole = false;
    }
    if (!whole) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<PixelSize> imagePixelSize(std::string_view bytes) {
  if (bytes.size() >= 24 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
      bytes.substr(12, 4) == "IHDR") {
    PixelSize size{bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
    if (size.width == 0 || size.height == 0)
      return std::nullopt;
    return size;
  }
  if (bytes.size() >= 10 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) {
    PixelSize size{littleEndian16(bytes, 6), littleEndian16(bytes, 8)};
    if (size.width == 0 || size.height == 0)
      return std::nullopt;
    return size;
  }
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "\xff\xd8\xff")
    return jpegPixelSize(bytes);
  return std::nullopt;
}

std::string renderPreview(const ShownNotification& shown, const PreviewOptions& options) {
  const UNNotificationContent& content = *shown.content;
  std::optional<PreviewMedia> media;
  auto attachments = content.attachments();
  if (!attachments.empty() && attachments.front())
    media = loadMedia(*attachments.front(), options);

  std::string outcome = media ? "attachment" : shown.ran ? "fallback" : "not-run";
  std::string appName = options.appName.empty() ? std::string("App") : options.appName;
  std::string heading = content.title().empty() ? appName : content.title();

  Page page;
  page.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n");
  page.raw("<meta http-equiv=\"Content-Security-Policy\" content=\"");
  page.raw(kContentSecurityPolicy);
  page.raw("\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  page.raw("<meta name=\"referrer\" content=\"no-referrer\">\n<title>");
  page.text("Notification preview: " + heading);
  page.raw("</title>\n<style>");
  page.raw(kStyle);
  page.raw("</style></head>\n<body>\n<main class=\"page\" data-outcome=\"");
  page.raw(outcome);
  page.raw("\" data-answered=\"");
  page.text(shown.answered);
  page.raw(
      "\">\n<header class=\"page-head\"><h1>Notification preview</h1><p>As the device shows "
      "it, with what the extension did.</p></header>\n<div class=\"columns\">\n");

  renderDevice(page, content, media, appName);
  renderPanel(page, shown, media);
  page.raw("\n</div>\n</main>\n</body></html>\n");
  return page.take();
}

PreviewParts renderPreviewParts(const ShownNotification& shown, const PreviewOptions& options) {
  std::optional<PreviewMedia> media;
  auto attachments = shown.content->attachments();
  if (!attachments.empty() && attachments.front())
    media = loadMedia(*attachments.front(), options);
  std::string appName = options.appName.empty() ? std::string("App") : options.appName;
  PreviewParts parts;
  Page device;
  renderDevice(device, *shown.content, media, appName);
  parts.device = device.take();
  Page panel;
  renderPanel(panel, shown, media);
  parts.panel = panel.take();
  return parts;
}

std::string_view previewStyleSheet() {
  return kStyle;
}

std::string previewAppName(const std::string& bundleFolder) {
  std::string folder = bundleFolder;
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  std::string name =
      folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  constexpr std::string_view kSuffix = ".appex";
  if (name.size() > kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    name.resize(name.size() - kSuffix.size());

  std::ifstream file(folder + "/Info.plist", std::ios::binary);
  if (!file)
    return name;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  std::string plistBytes = bytes.str();
  if (plistBytes.empty() || plistBytes.size() > UINT32_MAX)
    return name;
  plist_t raw = nullptr;
  plist_from_memory(plistBytes.data(), static_cast<uint32_t>(plistBytes.size()), &raw);
  std::unique_ptr<void, void (*)(plist_t)> root(raw, plist_free);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
    return name;
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    plist_t node = plist_dict_get_item(root.get(), key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
      continue;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    std::string text = value ? std::string(value, static_cast<std::size_t>(length)) : "";
    if (!text.empty() && text.find('\0') == std::string::npos)
      return text;
  }
  return name;
}

bool writePreview(const std::string& path, const std::string& page, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    *error = "cannot write the preview " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < page.size()) {
    ssize_t n = ::write(fd, page.data() + written, page.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = "cannot write the preview " + path + ": " +
               (n < 0 ? std::strerror(errno) : "nothing was written");
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    *error = "cannot write the preview " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
