// The preview page as text: escaping, image sizes read from real headers,
// embedded and referenced attachments, the bundle's name. Real files in
// temporary folders; no browser (PreviewBrowserTest.cpp loads the pages).
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/URL.h"
#include "device/Preview.h"
#include "tests/preview/PreviewTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace device;

namespace {

namespace fs = std::filesystem;
using preview_test::exampleMedia;
using test_support::TemporaryFolder;

// Base64 decoding, written here apart from the page's encoder.
std::string base64Decoded(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      break;  // '=' padding, or the end of the attribute
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// The values of every `name="…"` attribute in `page`.
std::vector<std::string> attributeValues(const std::string& page, const std::string& name) {
  std::vector<std::string> values;
  std::regex pattern("\\s" + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), pattern);
       it != std::sregex_iterator(); ++it)
    values.push_back((*it)[1].str());
  return values;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string lowered(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

ShownNotification shownWith(const std::string& title, const std::string& body) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle(title);
  content->setBody(body);
  ShownNotification shown;
  shown.content = content;
  shown.requestIdentifier = "4C1D2B9E-7A35-4F0B-9E36-0D7C1B2A9F11";
  shown.bundle = "/opt/bundles/quillobraneNotification.appex";
  shown.ran = true;
  shown.answered = "handler";
  shown.elapsedMs = 25;
  return shown;
}

ShownNotification shownWithAttachment(const fs::path& file, const std::string& mimeType) {
  ShownNotification shown = shownWith("Sunrise over the bay", "First light.");
  auto content = std::static_pointer_cast<UNMutableNotificationContent>(shown.content);
  content->setAttachments(
      {std::make_shared<UNNotificationAttachment>("picture", URL::fileURLWithPath(file.string()),
                                                  "public.jpeg", mimeType, fs::file_size(file))});
  return shown;
}

// --- Escaping --------------------------------------------------------------

struct EscapeCase {
  std::string name;
  std::string text;
  std::string escaped;
};

class HtmlEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(HtmlEscapeTest, GivesTextThatMarkupCannotComeOutOf) {
  EXPECT_EQ(htmlEscape(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts,
    HtmlEscapeTest,
    testing::Values(
        EscapeCase{"Plain", "plain words", "plain words"},
        EscapeCase{"Markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        EscapeCase{"Ampersands", "fish & chips &amp;", "fish &amp; chips &amp;amp;"},
        EscapeCase{"Quotes", "\"double\" 'single'", "&quot;double&quot; &#39;single&#39;"},
        EscapeCase{"AttributeBreak", "\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
        EscapeCase{"LineFeedAndTab", "line one\nline two\ttabbed", "line one\nline two\ttabbed"},
        // Whole UTF-8 sequences pass: two, three and four bytes.
        EscapeCase{"WholeUtf8", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8c\x85",
                   "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8c\x85"},
        // Control characters, and bytes that are not UTF-8, become U+FFFD.
        EscapeCase{"Nul", std::string("nul\0here", 8), "nul\xef\xbf\xbdhere"},
        EscapeCase{"ControlCharacters", "bell\x07 escape\x1b[31m",
                   "bell\xef\xbf\xbd escape\xef\xbf\xbd[31m"},
        EscapeCase{"LoneByte", "lone \xff byte", "lone \xef\xbf\xbd byte"},
        EscapeCase{"CutSequence", "cut short \xe2\x9c", "cut short \xef\xbf\xbd\xef\xbf\xbd"},
        EscapeCase{"OverlongTwoBytes", "overlong \xc0\xbc", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        EscapeCase{"OverlongThreeBytes", "overlong \xe0\x80\xbc",
                   "overlong \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        EscapeCase{"Surrogate", "surrogate \xed\xa0\x80",
                   "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(PreviewPageTest, MarkupInEveryTextShowsAsText) {
  const std::string markup = "<img src=x onerror=alert(1)><script>document.title='pwned'</script>";
  const std::string quoteBreak = "\"><b id='breakout'>";
  ShownNotification shown = shownWith(markup, quoteBreak + " body");
  auto content = std::static_pointer_cast<UNMutableNotificationContent>(shown.content);
  content->setSubtitle(markup);
  content->setThreadIdentifier(markup);
  content->setCategoryIdentifier(quoteBreak);
  content->setSound(markup);
  shown.requestIdentifier = markup;
  shown.bundle = quoteBreak;
  shown.simulatorTargetBundle = markup;
  shown.answered = quoteBreak;
  shown.ending = markup;
  shown.log = {"ext[1] NotificationService: " + markup};
  shown.fallbackReasons = {markup, quoteBreak};
  shown.notes = {markup};
  shown.warnings = {quoteBreak};
  shown.ready = {{"principalClass", markup}};
  PreviewOptions options;
  options.appName = quoteBreak + markup;

  std::string page = renderPreview(shown, options);
  std::string lower = lowered(page);
  EXPECT_EQ(count(lower, "<script"), 0u);
  EXPECT_EQ(count(lower, "<img"), 0u) << "there is no attachment, so no image";
  EXPECT_EQ(count(page, "<b "), 0u);
  EXPECT_EQ(count(page, "breakout'"), 0u);
  EXPECT_EQ(count(lower, "onerror="), count(lower, "onerror=alert(1)&gt;"))
      << "every onerror= is inside escaped text";
  EXPECT_NE(
      page.find("&lt;img src=x onerror=alert(1)&gt;&lt;script&gt;document.title=&#39;pwned&#39;"
                "&lt;/script&gt;"),
      std::string::npos);
  // Every attribute value is free of quotes and angle brackets that came in.
  for (const char* name : {"class", "data-field", "data-part", "data-outcome", "data-answered"}) {
    for (const auto& value : attributeValues(page, name))
      EXPECT_EQ(value.find_first_of("<>'"), std::string::npos) << name << "=\"" << value << "\"";
  }
}

// The banner's time as a phone tells it, at the edges of each wording; a
// clock behind the time shown says "now".
TEST(RelativeTimeTest, TellsTheTimeAsAPhoneDoes) {
  const std::int64_t shown = 1798898703000;  // 2027-01-02 14:05:03 UTC
  struct Row {
    std::int64_t afterMs;
    const char* told;
  };
  for (const Row& row : std::vector<Row>{{-5000, "now"},
                                         {0, "now"},
                                         {59999, "now"},
                                         {60000, "1m ago"},
                                         {3599999, "59m ago"},
                                         {3600000, "1h ago"},
                                         {86399999, "23h ago"},
                                         {86400000, "2027-01-02 14:05 UTC"}})
    EXPECT_EQ(relativeTimeText(shown, shown + row.afterMs), row.told) << row.afterMs;

  // On a page: in a <time> with the time shown, for a script to keep
  // current; without it, "now".
  PreviewOptions options;
  options.shownAtMs = shown;
  options.nowMs = shown + 125000;
  std::string device = renderPreviewParts(shownWith("Title", "Body"), options).device;
  EXPECT_EQ(count(device,
                  "<time class=\"when\" datetime=\"2027-01-02T14:05:03Z\" "
                  "data-time=\"1798898703000\" title=\"2027-01-02 14:05:03 UTC\">2m ago</time>"),
            2u)
      << device;
  EXPECT_EQ(count(renderPreviewParts(shownWith("Title", "Body"), {}).device,
                  "<span class=\"when\">now</span>"),
            2u);
}

TEST(PreviewPageTest, NeedsNothingFromOutsideTheFile) {
  TemporaryFolder folder;
  auto file = folder.write("sunrise.jpg", exampleMedia("sunrise.jpg"));
  ShownNotification shown = shownWithAttachment(file, "image/jpeg");
  shown.warnings = {"The attachment URL http://media.invalid/a.jpg is plain http."};
  std::string page = renderPreview(shown, {});

  EXPECT_EQ(lowered(page).find("href="), std::string::npos);
  EXPECT_EQ(lowered(page).find("url("), std::string::npos);
  EXPECT_EQ(lowered(page).find("@import"), std::string::npos);
  EXPECT_EQ(lowered(page).find("@font-face"), std::string::npos);
  auto sources = attributeValues(page, "src");
  ASSERT_FALSE(sources.empty());
  for (const auto& source : sources)
    EXPECT_EQ(source.rfind("data:image/jpeg;base64,", 0), 0u) << source.substr(0, 80);
  // The policy comes before anything that could load.
  auto policy = page.find("http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(policy, std::string::npos);
  EXPECT_LT(policy, page.find("<style"));
  EXPECT_LT(policy, page.find("<title"));
}

// --- Attachments -----------------------------------------------------------

TEST(PreviewPageTest, EmbedsASmallAttachmentWithItsExactBytes) {
  TemporaryFolder folder;
  const std::string bytes = exampleMedia("sunrise.jpg");
  auto file = folder.write("A1.jpg", bytes);
  std::string page = renderPreview(shownWithAttachment(file, "image/jpeg"), {});

  auto sources = attributeValues(page, "src");
  ASSERT_EQ(sources.size(), 2u) << "the banner's thumbnail and the expanded view";
  const std::string prefix = "data:image/jpeg;base64,";
  for (const auto& source : sources) {
    ASSERT_EQ(source.rfind(prefix, 0), 0u);
    EXPECT_EQ(base64Decoded(source.substr(prefix.size())), bytes);
    EXPECT_EQ(source.size() - prefix.size(), (bytes.size() + 2) / 3 * 4)
        << "padded to whole groups";
  }
  EXPECT_NE(page.find("data-pixel-width=\"320\" data-pixel-height=\"200\""), std::string::npos);
}

TEST(PreviewPageTest, EveryLengthRoundTripsThroughTheEmbedding) {
  TemporaryFolder folder;
  const std::string bytes = exampleMedia("spinner.gif");
  for (std::size_t length : {13u, 14u, 15u, 16u, 100u}) {
    auto file = folder.write("g" + std::to_string(length) + ".gif", bytes.substr(0, length));
    std::string page = renderPreview(shownWithAttachment(file, "image/gif"), {});
    auto sources = attributeValues(page, "src");
    ASSERT_FALSE(sources.empty());
    const std::string prefix = "data:image/gif;base64,";
    ASSERT_EQ(sources[0].rfind(prefix, 0), 0u);
    EXPECT_EQ(base64Decoded(sources[0].substr(prefix.size())), bytes.substr(0, length)) << length;
  }
}

TEST(PreviewPageTest, ReferencesALargeAttachmentByAFileURLThatKeepsToItsPath) {
  TemporaryFolder folder;
  // A store path with characters that would end an attribute or a URL.
  fs::path store = folder.path() / "store \"it's\" <#%?> here";
  fs::create_directories(store);
  std::string bytes = exampleMedia("sunrise.jpg");
  bytes.append(3 * 1024 * 1024, '\0');  // past the embedding limit
  auto file = store / "B2.jpg";
  std::ofstream(file, std::ios::binary) << bytes;

  std::string page = renderPreview(shownWithAttachment(file, "image/jpeg"), {});
  auto sources = attributeValues(page, "src");
  ASSERT_EQ(sources.size(), 2u);
  for (const auto& source : sources) {
    ASSERT_EQ(source.rfind("file:///", 0), 0u) << source;
    EXPECT_EQ(source.find_first_of(" \"'<>#?&"), std::string::npos) << source;
    EXPECT_EQ(preview_test::percentDecoded(source.substr(7)), file.string());
  }
  EXPECT_LT(page.size(), 64u * 1024) << "the file is not in the page";
  EXPECT_NE(page.find("data-pixel-width=\"320\" data-pixel-height=\"200\""), std::string::npos)
      << "the size is read from the file's head";
}

TEST(PreviewPageTest, TheEmbeddingLimitIsInclusive) {
  TemporaryFolder folder;
  const std::string bytes = exampleMedia("sunrise.jpg");
  auto file = folder.write("C3.jpg", bytes);
  PreviewOptions options;
  options.embedLimit = bytes.size();
  EXPECT_EQ(attributeValues(renderPreview(shownWithAttachment(file, "image/jpeg"), options), "src")
                .at(0)
                .rfind("data:", 0),
            0u);
  options.embedLimit = bytes.size() - 1;
  EXPECT_EQ(attributeValues(renderPreview(shownWithAttachment(file, "image/jpeg"), options), "src")
                .at(0)
                .rfind("file:", 0),
            0u);
}

TEST(PreviewPageTest, ShowsEachKindWithItsOwnElement) {
  TemporaryFolder folder;
  struct Kind {
    const char* file;
    const char* mimeType;
    const char* element;
  };
  for (const Kind& kind : {Kind{"clip.mp4", "video/mp4", "<video class=\"attachment-media\""},
                           Kind{"chime.m4a", "audio/mp4", "<audio class=\"attachment-media\""},
                           Kind{"spinner.gif", "image/gif", "<img class=\"attachment-media\""}}) {
    auto file = folder.write(kind.file, exampleMedia(kind.file));
    std::string page = renderPreview(shownWithAttachment(file, kind.mimeType), {});
    auto at = page.find(kind.element);
    ASSERT_NE(at, std::string::npos) << kind.file;
    std::string tag = page.substr(at, page.find('>', at) - at);
    if (std::string(kind.mimeType).rfind("image/", 0) != 0) {
      EXPECT_NE(tag.find(" controls"), std::string::npos) << tag.substr(0, 120);
    }
    EXPECT_NE(tag.find(std::string("src=\"data:") + kind.mimeType + ";base64,"), std::string::npos)
        << kind.file;
  }
}

TEST(PreviewPageTest, AnAttachmentOfAnUnknownTypeIsNotPutInAURL) {
  TemporaryFolder folder;
  auto file = folder.write("D4.jpg", exampleMedia("sunrise.jpg"));
  std::string page =
      renderPreview(shownWithAttachment(file, "image/jpeg;x=\"><script>alert(1)</script>"), {});
  EXPECT_TRUE(attributeValues(page, "src").empty());
  EXPECT_EQ(lowered(page).find("<script"), std::string::npos);
  EXPECT_NE(page.find("cannot show media of this type"), std::string::npos);
}

TEST(PreviewPageTest, AnAttachmentWhoseFileIsGoneSaysSo) {
  TemporaryFolder folder;
  auto file = folder.write("E5.jpg", exampleMedia("sunrise.jpg"));
  ShownNotification shown = shownWithAttachment(file, "image/jpeg");
  fs::remove(file);
  std::string page = renderPreview(shown, {});
  EXPECT_TRUE(attributeValues(page, "src").empty());
  EXPECT_NE(page.find("cannot be read: No such file or directory"), std::string::npos);
}

TEST(PreviewPageTest, AFallbackListsItsReasonsInOrder) {
  ShownNotification shown = shownWith("Picture missing", "Shown without it.");
  shown.fallbackReasons = {"The download got HTTP status 404.", "The file is not an image."};
  std::string page = renderPreview(shown, {});
  EXPECT_NE(page.find("data-outcome=\"fallback\""), std::string::npos);
  auto first = page.find("<li>The download got HTTP status 404.</li>");
  auto second = page.find("<li>The file is not an image.</li>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// --- Image sizes -----------------------------------------------------------

std::string jpegWithOrientation(int orientation) {
  std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
  exif += std::string("\0\x01", 2);  // one entry
  exif += std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + static_cast<char>(orientation) +
          std::string("\0\0", 2);
  exif += std::string("\0\0\0\0", 4);  // no next directory
  std::string jpeg("\xff\xd8", 2);
  std::size_t length = exif.size() + 2;
  jpeg += std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) +
          static_cast<char>(length & 0xff) + exif;
  // A baseline frame of 320 × 200, three components.
  jpeg += std::string("\xff\xc0\0\x11\x08\x00\xc8\x01\x40\x03", 10);
  jpeg += std::string("\x01\x22\0\x02\x11\x01\x03\x11\x01", 9);
  jpeg += std::string("\xff\xd9", 2);
  return jpeg;
}

TEST(ImagePixelSizeTest, ReadsRealFiles) {
  auto jpeg = imagePixelSize(exampleMedia("sunrise.jpg"));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 320u);
  EXPECT_EQ(jpeg->height, 200u);
  auto gif = imagePixelSize(exampleMedia("spinner.gif"));
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->width, 96u);
  EXPECT_EQ(gif->height, 96u);
}

TEST(ImagePixelSizeTest, ReadsAPngHeader) {
  std::string png = test_support::pngBytes(64);
  // Width 640, height 480.
  png.replace(16, 8, std::string("\0\0\x02\x80\0\0\x01\xe0", 8));
  auto size = imagePixelSize(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 640u);
  EXPECT_EQ(size->height, 480u);
}

TEST(ImagePixelSizeTest, TurnsAQuarterForExifOrientations) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    auto size = imagePixelSize(jpegWithOrientation(orientation));
    ASSERT_TRUE(size) << orientation;
    bool turned = orientation >= 5;
    EXPECT_EQ(size->width, turned ? 200u : 320u) << orientation;
    EXPECT_EQ(size->height, turned ? 320u : 200u) << orientation;
  }
}

TEST(ImagePixelSizeTest, GivesNothingForFilesWithoutASize) {
  EXPECT_FALSE(imagePixelSize(""));
  EXPECT_FALSE(imagePixelSize(test_support::htmlPage()));
  EXPECT_FALSE(imagePixelSize(test_support::mp4VideoBytes()));
  // A JPEG start with no frame header before the data ends.
  EXPECT_FALSE(imagePixelSize(test_support::jpegBytes()));
  EXPECT_FALSE(imagePixelSize(exampleMedia("sunrise.jpg").substr(0, 120)));
  // A segment length running past the end.
  EXPECT_FALSE(imagePixelSize(std::string("\xff\xd8\xff\xe0\xff\xff", 6)));
  EXPECT_FALSE(imagePixelSize(std::string("GIF89a\0\0\0\0", 10)));
}

// --- The bundle's name -----------------------------------------------------

std::string plistWith(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
         "<key>CFBundleExecutable</key><string>ext</string></dict></plist>\n";
}

TEST(PreviewAppNameTest, PrefersTheDisplayNameThenTheBundleName) {
  TemporaryFolder folder;
  fs::path bundle = folder.path() / "Harbour.appex";
  fs::create_directories(bundle);
  auto write = [&](const std::string& plist) {
    std::ofstream(bundle / "Info.plist", std::ios::binary) << plist;
  };
  write(
      plistWith("<key>CFBundleName</key><string>harbour</string>"
                "<key>CFBundleDisplayName</key><string>Harbour News</string>"));
  EXPECT_EQ(previewAppName(bundle.string()), "Harbour News");
  write(
      plistWith("<key>CFBundleName</key><string>harbour</string>"
                "<key>CFBundleDisplayName</key><string></string>"));
  EXPECT_EQ(previewAppName(bundle.string()), "harbour");
  write(plistWith(""));
  EXPECT_EQ(previewAppName(bundle.string()), "Harbour");
  write("not a property list");
  EXPECT_EQ(previewAppName(bundle.string() + "/"), "Harbour");
  EXPECT_EQ(previewAppName((folder.path() / "Gone.appex").string()), "Gone");
}

TEST(PreviewAppNameTest, ReadsTheBuiltBundle) {
  fs::path bundle = fs::path(QB_NOTIFICATION_HOST).parent_path() / "quillobraneNotification.appex";
  EXPECT_EQ(previewAppName(bundle.string()), "quillobraneNotification");
}

}  // namespace
