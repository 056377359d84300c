// Attachment download and staging, end to end: a real HTTP server on
// loopback, real downloads into a temporary folder, real moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/NSURLSession.h"
#include "retrieval/AttachmentRetrieval.h"
#include "service/NotificationService.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using test_support::DeliveryRecorder;
using test_support::LogCapture;
using Dictionary = UserInfoDictionary;

// Start of the log line written when a download gives no file to attach. The tests append what
// follows it: Optional("...") around the error's text when there was an error, or nil when there
// was neither an error nor a location.
constexpr std::string_view kFetchFailed =
    "Error fetching attachment, displaying content unaltered: ";

std::shared_ptr<UNNotificationRequest> requestWith(Dictionary userInfo) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("New photo");
  content->setUserInfo(std::move(userInfo));
  return UNNotificationRequest::requestWithIdentifier("r", content);
}

// The payload nests the attachment's url and type under ab, then att. Both are passed through
// unchecked, so the failure cases can put unusable values in either.
std::shared_ptr<UNNotificationRequest> requestFor(const std::string& url, const std::string& type) {
  return requestWith(
      Dictionary{{"ab", Dictionary{{"att", Dictionary{{"url", url}, {"type", type}}}}}});
}

// Gives 0 for a path that cannot be read, so a missing file never matches the inode of a real one.
// Two missing files would match each other, so take one of the two values while its file is known
// to exist.
ino_t inodeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Member order matters here. The mutex, condition variable and flag stand before the server whose
// /slow handler uses them, so they are destroyed after it. The service stands last and goes first,
// while the recorder and log capture still exist.
class AttachmentRetrieval : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // The path has no extension, so the URL itself offers nothing to name the staged file with.
    s.Get("/cat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test_support::jpegBytes(), "image/jpeg");
    });
    // A 404 with a body is still a completed HTTP exchange, not a transport error. The page is
    // therefore staged like any download and refused only as an attachment, which is why its case
    // expects a different log text from the closed port.
    s.Get("/missing.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(test_support::htmlPage(), "text/html");
    });
    // Each hop redirects to the next lower number and hop 0 to /cat. A request for /hop/5 passes
    // 4, 3, 2, 1 and 0, so six redirects are followed before the picture is served.
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? server_.url("/cat") : server_.url("/hop/" + std::to_string(n - 1)));
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(slowMutex_);
      // The predicate covers both a spurious wakeup and a release that came before the request.
      // The limit of 10 seconds keeps a test that never releases from hanging the server thread
      // for good.
      slowReleased_.wait_for(lock, 10s, [this] { return released_; });
      res.set_content(test_support::jpegBytes(), "image/jpeg");
    });
    // Started after the last route is in place, so no request can meet a half-filled table.
    server_.start();
  }

  void TearDown() override {
    // Release comes before the wait: a /slow request still held would keep its task open for as
    // long as the handler's own limit. Waiting then makes sure no download is running when the
    // fixture's members are destroyed.
    releaseSlow();
    EXPECT_TRUE(url_loading::waitForAllTasks(10s));
  }

  void releaseSlow() {
    std::lock_guard lock(slowMutex_);
    // Set under the mutex, so a handler that has just found the flag false cannot miss the
    // notification before it sleeps. Calling this twice, as a test and then TearDown do, changes
    // nothing the second time.
    released_ = true;
    slowReleased_.notify_all();
  }

  // Runs one request through a new service and waits for its one answer.
  std::shared_ptr<UNNotificationContent> deliverOne(const std::string& url,
                                                    const std::string& type) {
    service_->didReceiveNotificationRequest(requestFor(url, type), recorder_.handler());
    EXPECT_TRUE(recorder_.waitFor(1));
    // The recorder wakes this thread while the download task may still be finishing. Waiting for
    // the task as well settles the files on disk before the caller looks at them, and lets a wrong
    // second answer arrive before the count is read.
    EXPECT_TRUE(url_loading::waitForAllTasks(10s));
    auto deliveries = recorder_.deliveries();
    EXPECT_EQ(deliveries.size(), 1u);
    // Null when nothing was delivered, so callers assert the result before using it.
    return deliveries.empty() ? nullptr : deliveries[0].content;
  }

  test_support::TemporaryFolder tmp_;
  // Points TMPDIR at tmp_, so downloads land in a folder that belongs to this test alone. It reads
  // tmp_.path() while being built and so has to be declared after tmp_.
  test_support::ScopedTmpdir tmpdir_{tmp_.path()};
  std::mutex slowMutex_;
  std::condition_variable slowReleased_;
  // Guarded by slowMutex_. It is never set back, so /slow answers at once after the first release.
  bool released_ = false;
  test_support::LoopbackServer server_;
  LogCapture log_;
  DeliveryRecorder recorder_;
  std::shared_ptr<NotificationService> service_ = std::make_shared<NotificationService>();
};

TEST_F(AttachmentRetrieval, AttachesAServedJPEGUnderTheDownloadedNamePlusExtension) {
  auto content = deliverOne(server_.url("/cat"), "jpg");
  ASSERT_TRUE(content);
  // Compares pointers: what is delivered is the service's own best attempt object, not a copy of
  // it.
  EXPECT_EQ(content, service_->fields().bestAttemptContent);
  auto attachments = content->attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]->identifier(), "");
  std::filesystem::path staged = attachments[0]->url().path();
  EXPECT_EQ(staged.parent_path(), tmp_.path()) << "downloaded into TMPDIR, staged beside it";
  EXPECT_EQ(staged.extension(), ".jpg");
  // Cuts the four characters of ".jpg" to get the download's own name back: "x.tmp.jpg" gives
  // "x.tmp". That name must be gone after the move.
  EXPECT_FALSE(std::filesystem::exists(staged.string().substr(0, staged.string().size() - 4)))
      << "moved, not copied";
  EXPECT_EQ(test_support::readFile(staged), test_support::jpegBytes());
  // The attachment goes on the best attempt alone. The original has to stay bare, because it is
  // what the failure paths deliver.
  EXPECT_TRUE(service_->fields().originalContent->attachments().empty());
  EXPECT_NE(recorder_.deliveries()[0].thread, std::this_thread::get_id())
      << "the answer comes on a platform thread";
}

TEST_F(AttachmentRetrieval, FollowsARedirectChain) {
  auto content = deliverOne(server_.url("/hop/5"), "jpg");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->attachments().size(), 1u);
}

struct FailureCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::string path;  // on the loopback server, or a whole URL when it has a scheme
  std::string type;
  std::string loggedText;
};

class AttachmentFailure : public AttachmentRetrieval,
                          public testing::WithParamInterface<FailureCase> {};

TEST_P(AttachmentFailure, DeliversTheUnalteredContent) {
  const auto& c = GetParam();
  std::string url = c.path.find(':') != std::string::npos ? c.path : server_.url(c.path);
  if (c.path == "closed-port")
    url = "http://127.0.0.1:" + std::to_string(test_support::closedLoopbackPort()) + "/cat";
  auto content = deliverOne(url, c.type);
  ASSERT_TRUE(content);
  EXPECT_EQ(content, service_->fields().originalContent);
  EXPECT_TRUE(content->attachments().empty());
  // The best attempt must be bare as well: a failed download may not leave a half-made attachment
  // on the copy that was not delivered.
  EXPECT_TRUE(service_->fields().bestAttemptContent->attachments().empty());
  EXPECT_TRUE(log_.contains(c.loggedText)) << c.loggedText;
  // The platform removes its download file; a file staged and then refused
  // stays where it was staged.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << "the download file is left in TMPDIR";
}

// The fetch failures are matched only up to the opening quote, as the wording of the error is not
// this suite's concern. The last two cases fetch /cat, which serves a good picture, so only the
// slash in the type can make them fail.
INSTANTIATE_TEST_SUITE_P(
    Downloads,
    AttachmentFailure,
    testing::Values(
        FailureCase{"NotFoundPageSavedAsJpg", "/missing.jpg", "jpg", "not accepted as a \"jpg\""},
        FailureCase{"ClosedPort", "closed-port", "jpg", std::string(kFetchFailed) + "Optional(\""},
        FailureCase{"FileURL", "file:///etc/hostname", "jpg",
                    std::string(kFetchFailed) + "Optional(\""},
        FailureCase{"RedirectToFileURL", "/to-file", "jpg",
                    std::string(kFetchFailed) + "Optional(\""},
        FailureCase{"TypeIsAMediaType", "/cat", "image/jpeg", "contains \"/\""},
        FailureCase{"TypeClimbsOut", "/cat", "../../x.jpg", "contains \"/\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttachmentRetrieval, ExpiryOvertakesASlowServerAndTheLateAnswerIsDropped) {
  std::atomic<int> shown{0};
  std::shared_ptr<UNNotificationContent> firstShown;
  // The handler stores the content before it raises the count. A reader that sees a count of 1 can
  // therefore read firstShown, even if the call came from another thread.
  auto handler = makeContentHandlerForRequest("r", [&](std::shared_ptr<UNNotificationContent> c) {
    firstShown = std::move(c);
    ++shown;
  });
  service_->didReceiveNotificationRequest(requestFor(server_.url("/slow"), "jpg"), handler);
  EXPECT_EQ(shown.load(), 0) << "the intake does not wait for the download";

  // The answer has been given by the time this returns, so the count is checked without waiting.
  service_->serviceExtensionTimeWillExpire();
  ASSERT_EQ(shown.load(), 1);
  EXPECT_TRUE(firstShown->attachments().empty());

  releaseSlow();
  ASSERT_TRUE(url_loading::waitForAllTasks(10s));
  // The late answer reached the handler made for "r" but was not passed on, so the count stays at
  // 1.
  EXPECT_EQ(shown.load(), 1);
  EXPECT_TRUE(log_.contains("dropped a later content"));
  EXPECT_EQ(service_->fields().bestAttemptContent->attachments().size(), 1u)
      << "the download went on after the expiry notice";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 0)
      << "the dropped answer's attachment file is removed";
}

TEST_F(AttachmentRetrieval, AServiceReleasedBeforeItsDownloadEndsDeliversNothing) {
  // The fixture holds the one strong reference the test knows of. Should the pending download hold
  // another, reset() would not destroy the service and watch would not expire.
  std::weak_ptr<NotificationService> watch = service_;
  service_->didReceiveNotificationRequest(requestFor(server_.url("/slow"), "jpg"),
                                          recorder_.handler());
  service_.reset();
  EXPECT_TRUE(watch.expired()) << "the download must not keep the service alive";
  releaseSlow();
  // Zero deliveries mean something only once the task has ended. Checked earlier, the count could
  // be zero merely because the download was still held.
  ASSERT_TRUE(url_loading::waitForAllTasks(10s));
  EXPECT_EQ(recorder_.count(), 0u);
}

TEST(AttachmentDownloadCompletion, DoesNothingWhenTheServiceIsGone) {
  test_support::TemporaryFolder folder;
  auto file = folder.write("f.tmp", test_support::jpegBytes());
  // An empty weak_ptr locks to null just as one whose service has been destroyed, so no service
  // has to be built for this case.
  auto completion = attachmentDownloadCompletion(std::weak_ptr<NotificationService>(), ".jpg");
  completion(URL::fileURLWithPath(file.string()), nullptr, nullptr);
  EXPECT_TRUE(std::filesystem::exists(file)) << "nothing moved";
}

// Staging, called directly with a file the test made.
class Staging : public testing::Test {
 protected:
  void SetUp() override {
    // A request whose payload names nothing puts the handler and copies in
    // place; its immediate answer is not what these tests look at.
    service_->didReceiveNotificationRequest(requestWith({}), recorder_.handler());
    // This answer takes index 0 in the recorder. stage() relies on that when it expects two
    // deliveries and returns the one at index 1.
    ASSERT_EQ(recorder_.count(), 1u);
  }

  // Usable once per test, because a second call would make three deliveries and fail the count.
  // Null means the call delivered nothing.
  std::shared_ptr<UNNotificationContent> stage(const std::optional<URL>& location,
                                               const std::shared_ptr<NSError>& error,
                                               const std::string& extension) {
    service_->handleAttachmentDownload(location, error, extension);
    auto deliveries = recorder_.deliveries();
    EXPECT_EQ(deliveries.size(), 2u) << "exactly one delivery per call";
    return deliveries.size() < 2 ? nullptr : deliveries[1].content;
  }

  std::shared_ptr<UNNotificationContent> original() { return service_->fields().originalContent; }

  test_support::TemporaryFolder folder_;
  LogCapture log_;
  DeliveryRecorder recorder_;
  std::shared_ptr<NotificationService> service_ = std::make_shared<NotificationService>();
};

TEST_F(Staging, MovesTheFileItselfNoBytesCopied) {
  auto file = folder_.write("f.tmp", test_support::jpegBytes());
  // Read before staging, while the file still has its old name. A rename keeps the inode and a
  // copy would get a new one, so equal numbers afterwards show that the file itself was moved.
  ino_t inode = inodeOf(file);
  auto content = stage(URL::fileURLWithPath(file.string()), nullptr, ".jpg");
  ASSERT_TRUE(content);
  ASSERT_EQ(content->attachments().size(), 1u);
  EXPECT_EQ(content->attachments()[0]->url().path(), file.string() + ".jpg");
  EXPECT_EQ(inodeOf(file.string() + ".jpg"), inode);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Staging, ReplacesEarlierAttachmentsWithTheOneNew) {
  // Two earlier attachments with identifiers of their own tell replacing from appending: appending
  // would leave three, and the one that remains must not be "a" or "b".
  service_->fields().bestAttemptContent->setAttachments(
      {std::make_shared<UNNotificationAttachment>("a", URL::fileURLWithPath("/a.png"), "public.png",
                                                  "image/png", 1),
       std::make_shared<UNNotificationAttachment>("b", URL::fileURLWithPath("/b.png"), "public.png",
                                                  "image/png", 1)});
  auto file = folder_.write("f.tmp", test_support::pngBytes());
  auto content = stage(URL::fileURLWithPath(file.string()), nullptr, ".png");
  ASSERT_TRUE(content);
  ASSERT_EQ(content->attachments().size(), 1u);
  EXPECT_EQ(content->attachments()[0]->identifier(), "");
}

TEST_F(Staging, AnItemAtTheStagingPathMakesTheMoveFail) {
  auto file = folder_.write("f.tmp", test_support::jpegBytes());
  // Occupies the exact target, "f.tmp" plus ".jpg". A plain POSIX rename would silently replace
  // this file, so the test checks that both files keep their bytes.
  auto existing = folder_.write("f.tmp.jpg", "already here");
  auto content = stage(URL::fileURLWithPath(file.string()), nullptr, ".jpg");
  EXPECT_EQ(content, original());
  EXPECT_EQ(test_support::readFile(file), test_support::jpegBytes());
  EXPECT_EQ(test_support::readFile(existing), "already here");
}

TEST_F(Staging, ALoneDotIsStillAMoveAndTheFrameworkDecides) {
  auto file = folder_.write("f.tmp", test_support::jpegBytes());
  // The target is "f.tmp.", a valid name different from the source, so the move succeeds and the
  // refusal comes only when the attachment is made. That is why the file is found under its new
  // name.
  auto content = stage(URL::fileURLWithPath(file.string()), nullptr, ".");
  EXPECT_EQ(content, original()) << "a name ending in a dot names no media type";
  EXPECT_TRUE(std::filesystem::exists(file.string() + "."))
      << "the refused file stays where it was staged";
}

TEST_F(Staging, ASlashInTheExtensionLeavesTheFileWhereItIs) {
  auto file = folder_.write("f.tmp", test_support::jpegBytes());
  // Appended to "f.tmp" this would read "f.tmp./../../evil.jpg", which normalizes to evil.jpg one
  // level above the folder. The file has to keep its name, and the count of one shows that nothing
  // was added beside it.
  auto content = stage(URL::fileURLWithPath(file.string()), nullptr, "./../../evil.jpg");
  EXPECT_EQ(content, original());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(Staging, AnErrorWinsOverALocation) {
  auto file = folder_.write("f.tmp", test_support::jpegBytes());
  // Location and error are both set. The error decides, so a file that is present and would make a
  // good attachment is not even moved.
  auto content = stage(
      URL::fileURLWithPath(file.string()),
      NSError::errorWithDomain(NSURLErrorDomain, NSURLErrorTimedOut, "The request timed out."),
      ".jpg");
  EXPECT_EQ(content, original());
  EXPECT_TRUE(std::filesystem::exists(file)) << "the file at the location is left untouched";
  EXPECT_TRUE(log_.contains(std::string(kFetchFailed) + "Optional(\"The request timed out.\")"));
}

TEST_F(Staging, NoErrorAndNoLocationEndsInNil) {
  auto content = stage(std::nullopt, nullptr, ".jpg");
  EXPECT_EQ(content, original());
  EXPECT_TRUE(log_.contains(std::string(kFetchFailed) + "nil"));
}

}  // namespace
