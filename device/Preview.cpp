#include "device/Preview.h"

#include "content/AttachmentTypes.h"
#include "device/PreviewHtml.h"
#include "platform/BundleConfiguration.h"
#include "posix/Base64.h"
#include "posix/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace device {

namespace {

using preview_html::fileURL;
using preview_html::Page;

// ---------------------------------------------------------------------------
// Text and URLs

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

// "2027-01-02T14:05:03Z" (`iso`) or "2027-01-02 14:05:03 UTC" for `ms`.
std::string utcText(std::int64_t ms, bool iso) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts))
    return std::to_string(ms);
  char text[40];
  std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// ---------------------------------------------------------------------------
// Media

// What the page shows of the first attachment.
struct PreviewMedia {
  const UNNotificationAttachment* attachment = nullptr;
  // The row of its MIME type; the page's data: URLs take their type from the
  // table, never from the answer's text.
  const AttachmentType* known = nullptr;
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
  media.known = attachmentTypeForMimeType(attachment.mimeType());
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
  if (media.known->kind == AttachmentKind::kImage)
    media.pixels = imagePixelSize(bytes);
  if (media.embedded)
    media.source =
        "data:" + std::string(media.known->mimeType) + ";base64," + posix::base64Encode(bytes);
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
    case AttachmentKind::kImage:
      page.raw("<div class=\"thumb\"><img class=\"thumb-media\" alt=\"\" src=\"" + source + "\"" +
               sizeAttributes(media) + "></div>");
      break;
    case AttachmentKind::kVideo:
      page.raw(
          "<div class=\"thumb play\"><video class=\"thumb-media\" muted playsinline "
          "preload=\"metadata\" tabindex=\"-1\" aria-hidden=\"true\" src=\"" +
          source + "\"></video></div>");
      break;
    case AttachmentKind::kAudio:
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
    case AttachmentKind::kImage:
      page.raw(
          "<div class=\"media\"><img class=\"attachment-media\" data-field=\"attachment\" "
          "alt=\"" +
          label + "\" src=\"" + source + "\"" + sizeAttributes(media) + "></div>");
      break;
    case AttachmentKind::kVideo:
      page.raw(
          "<div class=\"media\"><video class=\"attachment-media\" data-field=\"attachment\" "
          "controls playsinline preload=\"metadata\" aria-label=\"" +
          label + "\" src=\"" + source + "\"></video></div>");
      break;
    case AttachmentKind::kAudio:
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

// The banner's time: "now", or the time it was shown told relative to now
// in a <time> whose data-time (milliseconds) a page's script keeps current.
void renderWhen(Page& page, const PreviewOptions& options) {
  if (!options.shownAtMs) {
    page.raw("<span class=\"when\">now</span>");
    return;
  }
  std::int64_t shown = *options.shownAtMs;
  std::int64_t now = options.nowMs.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  page.element("time",
               "class=\"when\" datetime=\"" + utcText(shown, true) + "\" data-time=\"" +
                   std::to_string(shown) + "\" title=\"" + utcText(shown, false) + "\"",
               relativeTimeText(shown, now));
}

void renderDevice(Page& page,
                  const UNNotificationContent& content,
                  const std::optional<PreviewMedia>& media,
                  const std::string& appName,
                  const PreviewOptions& options) {
  page.raw(
      "<section class=\"device\" aria-label=\"As the device shows it\"><div class=\"screen\">"
      "<p class=\"screen-label\">Lock screen</p>\n");
  page.raw(
      "<article class=\"card banner\" data-part=\"banner\"><div class=\"app-icon\" "
      "aria-hidden=\"true\">");
  page.text(initial(appName));
  page.raw("</div><div class=\"banner-main\"><div class=\"banner-head\">");
  page.element("span", "class=\"app-name\" data-field=\"app\"", appName);
  renderWhen(page, options);
  page.raw("</div><div class=\"banner-row\"><div class=\"banner-text\">");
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
  renderWhen(page, options);
  page.raw("</div>");
  renderTexts(page, content);
  page.raw("</div></article>\n</div></section>\n");
}

}  // namespace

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
  page.raw(previewStyleSheet());
  page.raw("</style></head>\n<body>\n<main class=\"page\" data-outcome=\"");
  page.raw(outcome);
  page.raw("\" data-answered=\"");
  page.text(shown.answered);
  page.raw(
      "\">\n<header class=\"page-head\"><h1>Notification preview</h1><p>As the device shows "
      "it, with what the extension did.</p></header>\n<div class=\"columns\">\n");

  renderDevice(page, content, media, appName, options);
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
  renderDevice(device, *shown.content, media, appName, options);
  parts.device = device.take();
  Page panel;
  renderPanel(panel, shown, media);
  parts.panel = panel.take();
  return parts;
}

std::optional<std::string> containingAppName(const std::string& bundleFolder) {
  std::filesystem::path bundle(bundleFolder);
  if (!bundle.has_filename())
    bundle = bundle.parent_path();
  std::filesystem::path plugIns = bundle.parent_path();
  std::filesystem::path app = plugIns.parent_path();
  if (plugIns.filename() != "PlugIns" || app.extension() != ".app" || app.stem().empty())
    return std::nullopt;
  std::optional<BundleNames> names = readBundleNames(app.string(), nullptr);
  if (names && !names->displayName.empty())
    return names->displayName;
  if (names && !names->name.empty())
    return names->name;
  return app.stem().string();
}

std::string relativeTimeText(std::int64_t shownAtMs, std::int64_t nowMs) {
  std::int64_t seconds = (nowMs - shownAtMs) / 1000;
  if (seconds < 60)
    return "now";
  if (seconds < 60 * 60)
    return std::to_string(seconds / 60) + "m ago";
  if (seconds < 24 * 60 * 60)
    return std::to_string(seconds / 3600) + "h ago";
  std::string text = utcText(shownAtMs, false);
  // To the minute: "2027-01-02 14:05 UTC".
  return text.size() == 23 ? text.substr(0, 16) + " UTC" : text;
}

std::string previewAppName(const std::string& bundleFolder) {
  if (std::optional<std::string> app = containingAppName(bundleFolder))
    return *app;
  std::string folder = bundleFolder;
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  std::string name =
      folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  constexpr std::string_view kSuffix = ".appex";
  if (name.size() > kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    name.resize(name.size() - kSuffix.size());

  std::optional<BundleNames> names = readBundleNames(folder, nullptr);
  if (names && !names->displayName.empty())
    return names->displayName;
  if (names && !names->name.empty())
    return names->name;
  return name;
}

bool writePreview(const std::string& path, const std::string& page, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    *error = "cannot write the preview " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!posix::writeAll(fd, page)) {
    *error = "cannot write the preview " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    *error = "cannot write the preview " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace device
