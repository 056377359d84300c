// Preview pages in a real headless Chromium: pages written by real
// notification-host processes, from payloads whose media a loopback server
// serves, opened from disk as a person would open them.
//
// The preview page runs no script (its policy forbids them), so what a page
// looks like once loaded is read by a checker page of the test's own: it
// frames the preview twice, at a phone's width (390 px) and a desktop's
// (1280 px), and on load reads the framed documents: the images' natural
// sizes as decoded, the media elements' state, the text of the fields, the
// layout's boxes. It writes what it found, percent-encoded JSON, into its own
// DOM, which --dump-dom prints. Chromium lets a file:// page read a framed
// file:// document only with --allow-file-access-from-files, which the
// checker run alone gets; the screenshots are taken of the preview itself,
// without it. Screenshots at 390 and 1280 px go to artifacts/ in the test's
// build folder.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/preview/PreviewTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using preview_test::attachmentPayload;
using preview_test::Chromium;
using preview_test::exampleMedia;
using preview_test::runHost;
using test_support::LoopbackServer;
using test_support::readFile;
using test_support::TemporaryFolder;

// PREVIEW stands for the page's file name and is filled in by inspect. The load event does not
// wait for media metadata, so report polls every 20 ms until each video or audio has readyState 1
// or more, or an error. An exception while reading the frames becomes an object with an error
// field, so the result is replaced either way. Percent-encoding leaves no angle bracket or
// ampersand in it, so it can be cut out of the printed DOM without undoing HTML escapes.
constexpr const char* kChecker = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>checker</title></head><body>
<iframe id="phone" src="PREVIEW" width="390" height="844"></iframe>
<iframe id="desktop" src="PREVIEW" width="1280" height="800"></iframe>
<pre id="result">pending</pre>
<script>
function box(element) {
  if (!element) return null;
  const r = element.getBoundingClientRect();
  return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
          height: r.height};
}
function texts(d, selector) {
  return [...d.querySelectorAll(selector)].map(e => e.textContent);
}
function describe(frame) {
  const d = frame.contentDocument;
  return {
    documentTitle: d.title,
    scripts: d.getElementsByTagName('script').length,
    handlerAttributes: [...d.querySelectorAll('*')]
        .flatMap(e => [...e.attributes].map(a => a.name))
        .filter(name => name.startsWith('on')),
    outcome: d.querySelector('main').dataset.outcome,
    app: texts(d, '[data-field=app]'),
    titles: texts(d, '[data-field=title]'),
    bodies: texts(d, '[data-field=body]'),
    verdict: texts(d, '[data-field=verdict]').join(''),
    answered: texts(d, '[data-field=answered]').join(''),
    fallbackReasons: texts(d, '[data-part=fallback-reasons] li'),
    images: [...d.images].map(i => ({
      className: i.className, complete: i.complete,
      naturalWidth: i.naturalWidth, naturalHeight: i.naturalHeight,
      pixelWidth: Number(i.dataset.pixelWidth), pixelHeight: Number(i.dataset.pixelHeight),
      scheme: new URL(i.currentSrc || i.src).protocol, box: box(i)})),
    media: [...d.querySelectorAll('video, audio')].map(m => ({
      tag: m.tagName.toLowerCase(), className: m.className, controls: m.controls,
      readyState: m.readyState, error: m.error ? m.error.code : 0,
      videoWidth: m.videoWidth || 0, videoHeight: m.videoHeight || 0, duration: m.duration,
      scheme: new URL(m.currentSrc || m.src).protocol})),
    scrollWidth: d.documentElement.scrollWidth,
    viewportWidth: d.documentElement.clientWidth,
    device: box(d.querySelector('.device')),
    panel: box(d.querySelector('.panel')),
    banner: box(d.querySelector('[data-part=banner]')),
    bannerText: box(d.querySelector('.banner-text')),
    thumb: box(d.querySelector('.thumb')),
  };
}
function settled(d) {
  return [...d.querySelectorAll('video, audio')].every(m => m.readyState >= 1 || m.error);
}
function report() {
  const frames = ['phone', 'desktop'].map(id => document.getElementById(id));
  if (!frames.every(f => settled(f.contentDocument))) {
    setTimeout(report, 20);
    return;
  }
  let result;
  try {
    result = {phone: describe(frames[0]), desktop: describe(frames[1])};
  } catch (e) {
    result = {error: String(e)};
  }
  document.getElementById('result').textContent = encodeURIComponent(JSON.stringify(result));
}
window.addEventListener('load', report);
</script></body></html>
)html";

class PreviewBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so nothing
    // below runs without a browser.
    if (preview_test::chromiumPath().empty())
      GTEST_SKIP() << "no Chromium: set QB_CHROMIUM";
    server_.server().Get("/sunrise.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(exampleMedia("sunrise.jpg"), "image/jpeg");
    });
    server_.server().Get("/large.jpg", [](const httplib::Request&, httplib::Response& res) {
      // A real picture with 3 MB after its end: past the embedding limit,
      // within an image attachment's.
      std::string bytes = exampleMedia("sunrise.jpg");
      // A JPEG decoder stops at the end marker, so the zeros add to the file's size but not to the
      // picture, which still decodes as 320 x 200.
      bytes.append(3 * 1024 * 1024, '\0');
      res.set_content(bytes, "image/jpeg");
    });
    server_.server().Get("/clip.mp4", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(exampleMedia("clip.mp4"), "video/mp4");
    });
    // Wrong in two ways, the status and the content type. The fallback test expects a reason for
    // each of them.
    server_.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(test_support::htmlPage(), "text/html");
    });
    server_.start();

    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named after the running test and emptied first, so screenshots left by an
    // earlier run cannot pass the size checks in inspect.
    artifacts_ = fs::path(QB_PREVIEW_ARTIFACTS) / info->name();
    fs::remove_all(artifacts_);
    fs::create_directories(artifacts_);
  }

  // The page notification-host writes for `payload`, kept in artifacts/.
  fs::path preview(const std::string& payload) {
    // The file names are fixed, so a second call in the same test replaces the first page. The
    // store lies in folder_ as well, and a page that refers to stored media needs it there while
    // the browser has it open.
    fs::path payloadFile = folder_.write("payload.json", payload);
    fs::path page = folder_.path() / "preview.html";
    auto run = runHost({"--preview", page.string(), "--store", (folder_.path() / "store").string(),
                        payloadFile.string()},
                       folder_.path() / "host");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    fs::copy_file(page, artifacts_ / "preview.html", fs::copy_options::overwrite_existing);
    return page;
  }

  // What the checker page finds in `page`, with screenshots of it taken
  // meanwhile.
  json inspect(const fs::path& page) {
    std::string checker = kChecker;
    // Both frames carry the placeholder, so it is replaced until none is left. Each search starts
    // again from the beginning, which ends only because the name put in, preview.html, does not
    // contain the upper-case word. The 7 is the length of PREVIEW.
    for (auto at = checker.find("PREVIEW"); at != std::string::npos; at = checker.find("PREVIEW"))
      checker.replace(at, 7, page.filename().string());
    // The checker lies beside the page, so the bare file name in its frames resolves to the
    // preview.
    fs::path checkerFile = page.parent_path() / "checker.html";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Chromium opens it.
    std::ofstream(checkerFile) << checker;

    // The three browsers run at the same time, so each is given a folder of its own.
    Chromium phone(folder_.path() / "phone");
    Chromium desktop(folder_.path() / "desktop");
    Chromium check(folder_.path() / "check");
    // launch::async starts the run at once on another thread instead of putting it off until get.
    // The lambdas hold references to locals of this function, so both runs must be over before it
    // returns; the loop below waits for them.
    auto phoneShot = std::async(std::launch::async, [&] {
      return phone.screenshot(page, artifacts_ / "phone-390.png", 390, 844);
    });
    auto desktopShot = std::async(std::launch::async, [&] {
      return desktop.screenshot(page, artifacts_ / "desktop-1280.png", 1280, 800);
    });
    auto dom = check.dumpDom(checkerFile, true);
    for (auto* shot : {&phoneShot, &desktopShot}) {
      auto result = shot->get();
      EXPECT_EQ(result.exitCode, 0) << result.err;
    }
    EXPECT_TRUE(fs::file_size(artifacts_ / "phone-390.png") > 0);
    EXPECT_TRUE(fs::file_size(artifacts_ / "desktop-1280.png") > 0);

    EXPECT_EQ(dom.exitCode, 0) << dom.err;
    const std::string open = "<pre id=\"result\">";
    // If the opening tag is missing, start is npos and the second search, which begins there,
    // finds nothing either; the check below covers both.
    auto start = dom.out.find(open);
    auto end = dom.out.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "the checker's DOM has no result:\n" << dom.out << "\n" << dom.err;
      return json::object();
    }
    // The opening tag is 17 characters long: with start at 100 and end at 150, this takes the 150
    // - 100 - 17 = 33 characters from 117 on.
    std::string encoded = dom.out.substr(start + open.size(), end - start - open.size());
    // With exceptions turned off, text that is not JSON gives a discarded value. A result still
    // reading "pending" ends up there, while the checker's own error object parses but has no
    // "phone"; both are reported as failures below.
    json found = json::parse(preview_test::percentDecoded(encoded), nullptr, false);
    if (found.is_discarded() || !found.contains("phone")) {
      ADD_FAILURE() << "the checker found nothing: " << encoded;
      // ADD_FAILURE does not stop the test, so the callers get an empty object and assert that it
      // has "phone" before reading any field: indexing a const json object with a missing key is
      // undefined.
      return json::object();
    }
    std::ofstream(artifacts_ / "checked.json") << found.dump(2);
    return found;
  }

  // The layout holds at both widths: nothing wider than the phone's screen,
  // the banner's text beside its thumbnail, the panel below the device on a
  // phone and beside it on a desktop.
  static void expectLayout(const json& found) {
    for (const char* width : {"phone", "desktop"}) {
      const json& view = found[width];
      // scrollWidth grows past the viewport's width only when some content sticks out sideways.
      EXPECT_LE(view["scrollWidth"].get<double>(), view["viewportWidth"].get<double>())
          << width << ": the page is wider than the window";
      EXPECT_LE(view["banner"]["right"].get<double>(), view["viewportWidth"].get<double>())
          << width;
      // box gives null for an element the page lacks. A fallback has no thumbnail, so there is no
      // position to compare.
      if (!view["thumb"].is_null()) {
        EXPECT_GE(view["thumb"]["left"].get<double>(), view["bannerText"]["right"].get<double>())
            << width << ": the thumbnail is on the banner's right";
        EXPECT_LE(view["thumb"]["right"].get<double>(), view["banner"]["right"].get<double>())
            << width;
      }
    }
    // Edges may touch. Each comparison uses the axis on which the two parts are separated:
    // vertical on the phone, horizontal on the desktop.
    EXPECT_GE(found["phone"]["panel"]["top"].get<double>(),
              found["phone"]["device"]["bottom"].get<double>());
    EXPECT_GE(found["desktop"]["panel"]["left"].get<double>(),
              found["desktop"]["device"]["right"].get<double>());
  }

  LoopbackServer server_;
  TemporaryFolder folder_;
  fs::path artifacts_;
};

TEST_F(PreviewBrowserTest, AnImageShowsAtItsNaturalSizeInTheBannerAndExpanded) {
  json found =
      inspect(preview(attachmentPayload(server_.url("/sunrise.jpg"), "jpg", "Sunrise over the bay",
                                        "Picture of the day", "The first light of the morning.")));
  ASSERT_TRUE(found.contains("phone"));
  expectLayout(found);
  for (const char* width : {"phone", "desktop"}) {
    const json& view = found[width];
    EXPECT_EQ(view["outcome"], "attachment");
    EXPECT_EQ(view["app"][0], "quillobraneNotification");
    ASSERT_EQ(view["images"].size(), 2u) << "the thumbnail and the expanded picture";
    for (const auto& image : view["images"]) {
      EXPECT_TRUE(image["complete"].get<bool>());
      // This picture is small enough to be embedded, so the page needs no other file to show it.
      // The large picture is the contrasting case, with file: instead.
      EXPECT_EQ(image["scheme"], "data:");
      // Decoded by the browser, at the size the file has...
      EXPECT_EQ(image["naturalWidth"], 320);
      EXPECT_EQ(image["naturalHeight"], 200);
      // ...which is the size the host read from its header.
      EXPECT_EQ(image["pixelWidth"], 320);
      EXPECT_EQ(image["pixelHeight"], 200);
    }
    // Images are listed in document order: the banner's thumbnail first, then the expanded
    // picture.
    const json& expanded = view["images"][1];
    EXPECT_EQ(expanded["className"], "attachment-media");
    double shownWidth = expanded["box"]["width"].get<double>();
    double shownHeight = expanded["box"]["height"].get<double>();
    EXPECT_GT(shownWidth, 250) << width << ": the expanded picture fills the card";
    // The ratio is 1.6, and the margin leaves room for rounding: a box of 300 by 188 instead of
    // 187.5 gives about 1.596.
    EXPECT_NEAR(shownWidth / shownHeight, 320.0 / 200.0, 0.02) << "its proportions are kept";
  }
}

TEST_F(PreviewBrowserTest, ALargeImageIsShownFromTheStore) {
  json found = inspect(preview(
      attachmentPayload(server_.url("/large.jpg"), "jpg", "A large picture", "", "3 MB of it.")));
  ASSERT_TRUE(found.contains("phone"));
  const json& view = found["phone"];
  EXPECT_EQ(view["outcome"], "attachment");
  ASSERT_EQ(view["images"].size(), 2u);
  for (const auto& image : view["images"]) {
    // Past the embedding limit the page points at the stored file instead of carrying the bytes.
    // The natural size below shows that the browser could really open and decode it from there.
    EXPECT_EQ(image["scheme"], "file:");
    EXPECT_TRUE(image["complete"].get<bool>());
    EXPECT_EQ(image["naturalWidth"], 320);
    EXPECT_EQ(image["naturalHeight"], 200);
  }
}

TEST_F(PreviewBrowserTest, AVideoIsPlayableInTheExpandedView) {
  json found = inspect(preview(attachmentPayload(server_.url("/clip.mp4"), "mp4", "New clip",
                                                 "Two seconds", "Press and hold to play it.")));
  ASSERT_TRUE(found.contains("phone"));
  expectLayout(found);
  const json& view = found["desktop"];
  EXPECT_EQ(view["outcome"], "attachment");
  // As with pictures, the first element is the banner's thumbnail and the second is the expanded
  // view. Both are video or audio elements, so the thumbnail is told apart by its lack of
  // controls.
  ASSERT_EQ(view["media"].size(), 2u);
  const json& expanded = view["media"][1];
  EXPECT_EQ(expanded["tag"], "video");
  EXPECT_EQ(expanded["className"], "attachment-media");
  EXPECT_TRUE(expanded["controls"].get<bool>());
  // The checker writes 0 when the element has no error; the browser's own media error codes start
  // at 1.
  EXPECT_EQ(expanded["error"], 0);
  EXPECT_GE(expanded["readyState"].get<int>(), 1) << "its metadata was read";
  EXPECT_GT(expanded["videoWidth"].get<int>(), 0);
  // Accepts 1.8 to 2.2 seconds. The duration is known only once the metadata is read, which the
  // checker has waited for.
  EXPECT_NEAR(expanded["duration"].get<double>(), 2.0, 0.2);
  EXPECT_FALSE(view["media"][0]["controls"].get<bool>()) << "the thumbnail is only a picture";
}

TEST_F(PreviewBrowserTest, AFallbackShowsTheOriginalContentAndWhy) {
  json found =
      inspect(preview(attachmentPayload(server_.url("/missing.jpg"), "jpg", "Picture missing", "",
                                        "The server has no such picture.")));
  ASSERT_TRUE(found.contains("phone"));
  expectLayout(found);
  const json& view = found["phone"];
  EXPECT_EQ(view["outcome"], "fallback");
  // The refused download must leave no trace in the view: no broken image, no empty player and no
  // thumbnail, only the payload's own title and body.
  EXPECT_TRUE(view["images"].empty());
  EXPECT_TRUE(view["media"].empty());
  EXPECT_TRUE(view["thumb"].is_null());
  EXPECT_EQ(view["titles"][0], "Picture missing");
  EXPECT_EQ(view["bodies"][0], "The server has no such picture.");
  EXPECT_NE(view["verdict"].get<std::string>().find("without an attachment"), std::string::npos);
  EXPECT_NE(view["answered"].get<std::string>().find("handler"), std::string::npos);
  std::string reasons;
  // Joined into one text, so the checks below depend on neither the number nor the order of the
  // reasons.
  for (const auto& reason : view["fallbackReasons"])
    reasons += reason.get<std::string>() + "\n";
  EXPECT_NE(reasons.find("got HTTP status 404"), std::string::npos) << reasons;
  EXPECT_NE(reasons.find("The downloaded file is text/html, not the kind of media"),
            std::string::npos)
      << reasons;
}

TEST_F(PreviewBrowserTest, MarkupInThePayloadShowsAsText) {
  // The title carries an event handler and a script that would change the document's title; the
  // body starts by closing a quoted attribute and a tag before it opens a frame. Each must come
  // out as the same characters.
  const std::string title = "<img src=x onerror=alert(1)><script>document.title='pwned'</script>";
  const std::string body = "\"><iframe src=\"file:///etc/passwd\"></iframe> & more";
  json found = inspect(preview(
      attachmentPayload(server_.url("/sunrise.jpg"), "jpg", title, "<b>subtitle</b>", body)));
  ASSERT_TRUE(found.contains("phone"));
  for (const char* width : {"phone", "desktop"}) {
    const json& view = found[width];
    // Counted on the parsed document, so an element or handler made from the payload would show up
    // here even if it had not run.
    EXPECT_EQ(view["scripts"], 0) << width;
    EXPECT_TRUE(view["handlerAttributes"].empty()) << view["handlerAttributes"].dump();
    EXPECT_EQ(view["documentTitle"], "Notification preview: " + title);
    ASSERT_EQ(view["titles"].size(), 2u);
    EXPECT_EQ(view["titles"][0], title) << "the banner's title, literally";
    EXPECT_EQ(view["titles"][1], title) << "the expanded view's";
    EXPECT_EQ(view["bodies"][0], body);
    // The only images are the attachment's: none from the payload's markup.
    ASSERT_EQ(view["images"].size(), 2u);
    for (const auto& image : view["images"])
      EXPECT_EQ(image["scheme"], "data:");
  }
  // The DOM as Chromium has it holds the text, not elements made from it.
  Chromium chromium(folder_.path() / "dom");
  // Opens the preview itself rather than the checker, whose own script and frames would match the
  // searches below.
  auto dom = chromium.dumpDom(folder_.path() / "preview.html");
  // When a DOM is printed, angle brackets in an element's text are written as entities. A literal
  // opening tag would therefore mean that a real element was made, and the last check looks for
  // the escaped form of the title.
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  EXPECT_EQ(dom.out.find("<iframe"), std::string::npos);
  EXPECT_EQ(dom.out.find("<b>"), std::string::npos);
  EXPECT_NE(dom.out.find("&lt;img src=x onerror=alert(1)&gt;&lt;script&gt;"), std::string::npos);
}

TEST_F(PreviewBrowserTest, ThePagesPolicyStopsAnyScript) {
  // A page that did get a script into it would still not run it.
  fs::path page = preview(attachmentPayload(server_.url("/sunrise.jpg"), "jpg", "Policy", "",
                                            "A script is put in after the host wrote the page."));
  std::string html = readFile(page);
  auto end = html.find("</body>");
  // Must stop here on failure: inserting at npos would throw.
  ASSERT_NE(end, std::string::npos);
  // Tries two ways of running code: a script element, and an error handler on an image whose empty
  // data cannot be decoded. Each would leave its own mark on the body.
  html.insert(end,
              "<script>document.title='ran';document.body.setAttribute('data-ran','1')</script>"
              "<img src=\"data:,\" onerror=\"document.body.setAttribute('data-handler','1')\">");
  fs::path tampered = folder_.path() / "tampered.html";
  std::ofstream(tampered) << html;

  Chromium chromium(folder_.path() / "policy");
  auto dom = chromium.dumpDom(tampered);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  // The unchanged title also shows that the page was loaded at all; an empty dump would pass the
  // two checks after it.
  EXPECT_NE(dom.out.find("<title>Notification preview: Policy</title>"), std::string::npos);
  // The inserted source is itself part of the printed DOM, but there the name and the value are
  // separate quoted arguments. The form with an equals sign appears only if the attribute was
  // really set.
  EXPECT_EQ(dom.out.find("data-ran=\"1\""), std::string::npos);
  EXPECT_EQ(dom.out.find("data-handler=\"1\""), std::string::npos);
}

}  // namespace
