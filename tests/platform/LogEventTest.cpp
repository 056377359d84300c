// The platform's log events and their fields, as written on stderr: each
// record is read back from the process's own stderr, sent to a file for the
// test, and decoded as JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/UNNotificationAttachment.h"
#include "platform/Log.h"
#include "platform/NSFileManager.h"
#include "platform/NSURLSession.h"
#include "platform/UNNotificationServiceExtension.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Sends the process's stderr to a file of its own while alive; `records`
// reads back the JSON records written so far that have the event `event`.
class StderrRecords {
 public:
  StderrRecords() : file_(folder_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrRecords() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrRecords(const StderrRecords&) = delete;
  StderrRecords& operator=(const StderrRecords&) = delete;

  std::vector<json> records(const std::string& event) const {
    std::vector<json> found;
    std::string text = test_support::readFile(file_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      json record = json::parse(text.substr(start, end - start), nullptr, false);
      if (record.is_object() && record.value("event", "") == event)
        found.push_back(std::move(record));
    }
    return found;
  }

 private:
  test_support::TemporaryFolder folder_;
  fs::path file_;
  int saved_ = -1;
};

// --- Downloads ----------------------------------------------------------------

struct DownloadEventCase {
  const char* name;
  std::string path;     // on the loopback server; empty: a port nothing listens on
  bool cancelFirst;     // cancelled before it starts
  std::string request;  // the request whose scope the task is made in; may be empty
  std::string event;
  // The fields expected besides "ms", given the server's "http://host:port".
  json (*fields)(const std::string& origin);
};

void PrintTo(const DownloadEventCase& c, std::ostream* out) {
  *out << c.name;
}

class DownloadEventTest : public ::testing::TestWithParam<DownloadEventCase> {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/media.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test_support::jpegBytes(2048), "image/jpeg");
    });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/media.jpg"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(test_support::htmlPage(), "text/html; charset=utf-8");
    });
    server_.start();
  }

  test_support::TemporaryFolder folder_;
  test_support::ScopedTmpdir tmpdir_{folder_.path()};
  test_support::LoopbackServer server_;
};

TEST_P(DownloadEventTest, HasTheFieldsOfTheDownload) {
  const DownloadEventCase& c = GetParam();
  std::string origin =
      c.path.empty() ? "http://127.0.0.1:" + std::to_string(test_support::closedLoopbackPort())
                     : server_.url("");
  std::string text = c.path.empty() ? origin + "/x?key=s3cr3t" : origin + c.path;
  // User name, password and query never reach the log.
  text.insert(text.find("//") + 2, "user:hunter2@");
  if (text.find('?') == std::string::npos)
    text += "?token=s3cr3t";

  StderrRecords log;
  std::promise<void> done;
  std::shared_ptr<NSURLSessionDownloadTask> task;
  {
    std::optional<LogRequestScope> scope;
    if (!c.request.empty())
      scope.emplace(c.request);
    task = NSURLSession::sessionWithConfiguration(
               NSURLSessionConfiguration::defaultSessionConfiguration())
               ->downloadTaskWithURL(*URL::fromString(text),
                                     [&done](auto, auto, auto) { done.set_value(); });
  }
  if (c.cancelFirst)
    task->cancel();
  task->resume();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(url_loading::waitForAllTasks(10s));

  std::vector<json> records = log.records(c.event);
  ASSERT_EQ(records.size(), 1u);
  const json& record = records[0];
  EXPECT_EQ(record["category"], "URLSession");
  if (c.request.empty()) {
    EXPECT_FALSE(record.contains("requestIdentifier") && !record["requestIdentifier"].is_null())
        << record.dump();
  } else {
    EXPECT_EQ(record.value("requestIdentifier", ""), c.request);
  }
  json fields = record["fields"];
  ASSERT_TRUE(fields["ms"].is_number_integer()) << record.dump();
  EXPECT_GE(fields["ms"].get<long long>(), 0);
  fields.erase("ms");
  EXPECT_EQ(fields, c.fields(origin));
  EXPECT_EQ(record.dump().find("s3cr3t"), std::string::npos) << record.dump();
  EXPECT_EQ(record.dump().find("hunter2"), std::string::npos) << record.dump();
  // None of these takes long enough for a progress record.
  EXPECT_TRUE(log.records("download.progress").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Downloads,
    DownloadEventTest,
    ::testing::Values(
        DownloadEventCase{"Finished", "/media.jpg", false, "", "download.finished",
                          [](const std::string& origin) {
                            return json{{"url", origin + "/media.jpg"},
                                        {"finalURL", origin + "/media.jpg"},
                                        {"status", 200},
                                        {"mimeType", "image/jpeg"},
                                        {"bytes", 2048}};
                          }},
        DownloadEventCase{"FinishedForARequest", "/media.jpg", false, "request-7",
                          "download.finished",
                          [](const std::string& origin) {
                            return json{{"url", origin + "/media.jpg"},
                                        {"finalURL", origin + "/media.jpg"},
                                        {"status", 200},
                                        {"mimeType", "image/jpeg"},
                                        {"bytes", 2048}};
                          }},
        DownloadEventCase{"Redirected", "/moved", false, "", "download.finished",
                          [](const std::string& origin) {
                            return json{{"url", origin + "/moved"},
                                        {"finalURL", origin + "/media.jpg"},
                                        {"status", 200},
                                        {"mimeType", "image/jpeg"},
                                        {"bytes", 2048}};
                          }},
        DownloadEventCase{"NotFoundIsAFinishedDownload", "/missing", false, "", "download.finished",
                          [](const std::string& origin) {
                            return json{{"url", origin + "/missing"},
                                        {"finalURL", origin + "/missing"},
                                        {"status", 404},
                                        {"mimeType", "text/html"},
                                        {"bytes", test_support::htmlPage().size()}};
                          }},
        DownloadEventCase{"FailedWithoutAResponse", "", false, "", "download.failed",
                          [](const std::string& origin) {
                            return json{
                                {"url", origin + "/x"},
                                {"status", 0},
                                {"code", NSURLErrorCannotConnectToHost},
                                {"domain", "NSURLErrorDomain"},
                                {"description", "Could not connect to the server at " +
                                                    origin.substr(7) + " (connection refused)."},
                                {"bytes", 0},
                                {"expected", -1}};
                          }},
        DownloadEventCase{
            "Cancelled", "/media.jpg", true, "", "download.cancelled",
            [](const std::string& origin) {
              return json{{"url", origin + "/media.jpg"}, {"bytes", 0}, {"expected", -1}};
            }}),
    [](const ::testing::TestParamInfo<DownloadEventCase>& info) {
      return std::string(info.param.name);
    });

// --- Progress of a long download ----------------------------------------------

struct ProgressCase {
  const char* name;
  bool lengthKnown;  // Content-Length, or a chunked body
};

void PrintTo(const ProgressCase& c, std::ostream* out) {
  *out << c.name;
}

class DownloadProgressEventTest : public ::testing::TestWithParam<ProgressCase> {
 protected:
  // 512 KB in 32 pieces a little apart: about a second on loopback.
  static constexpr std::size_t kPiece = 16 * 1024;
  static constexpr std::size_t kPieces = 32;
  static constexpr std::size_t kTotal = kPiece * kPieces;

  test_support::TemporaryFolder folder_;
  test_support::ScopedTmpdir tmpdir_{folder_.path()};
  test_support::LoopbackServer server_;
};

TEST_P(DownloadProgressEventTest, ReportsTheBytesSoFarAFewTimesASecondNotPerPiece) {
  const ProgressCase& c = GetParam();
  const std::string body = test_support::mp4VideoBytes(kTotal);
  auto send = [body](std::size_t offset, httplib::DataSink& sink) {
    std::this_thread::sleep_for(30ms);
    return sink.write(body.data() + offset, std::min(kPiece, body.size() - offset));
  };
  if (c.lengthKnown) {
    server_.server().Get("/slow.mp4", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "video/mp4",
                               [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return send(offset, sink);
                               });
    });
  } else {
    server_.server().Get("/slow.mp4", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "video/mp4", [send, size = body.size()](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
              sink.done();
              return true;
            }
            return send(offset, sink);
          });
    });
  }
  server_.start();

  StderrRecords log;
  std::promise<void> done;
  std::shared_ptr<NSURLSessionDownloadTask> task;
  {
    LogRequestScope scope("request-slow");
    task = NSURLSession::sessionWithConfiguration(
               NSURLSessionConfiguration::defaultSessionConfiguration())
               ->downloadTaskWithURL(*URL::fromString(server_.url("/slow.mp4?token=s3cr3t")),
                                     [&done](auto, auto, auto) { done.set_value(); });
  }
  task->resume();
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(url_loading::waitForAllTasks(10s));

  std::vector<json> finished = log.records("download.finished");
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_EQ(finished[0]["fields"]["bytes"], kTotal);
  const long long totalMs = finished[0]["fields"]["ms"].get<long long>();

  std::vector<json> records = log.records("download.progress");
  ASSERT_FALSE(records.empty()) << "a download of " << totalMs << " ms";
  // Not once a piece: at most one a quarter second, none in the first.
  EXPECT_LE(records.size(), static_cast<std::size_t>(totalMs / 250 + 1));
  EXPECT_LT(records.size(), kPieces);
  long long lastBytes = 0, lastMs = 0;
  for (const json& record : records) {
    EXPECT_EQ(record["category"], "URLSession");
    EXPECT_EQ(record["level"], "info");
    EXPECT_EQ(record.value("requestIdentifier", ""), "request-slow");
    const json& fields = record["fields"];
    EXPECT_EQ(fields["url"], server_.url("/slow.mp4")) << record.dump();
    EXPECT_EQ(fields["expected"], c.lengthKnown ? static_cast<long long>(kTotal) : -1LL);
    long long bytes = fields["bytes"].get<long long>();
    long long ms = fields["ms"].get<long long>();
    EXPECT_GT(bytes, lastBytes) << record.dump();
    EXPECT_LE(bytes, static_cast<long long>(kTotal));
    // Whole milliseconds of two readings 250 ms apart differ by 249 or more.
    EXPECT_GE(ms - lastMs, lastMs == 0 ? 250 : 249) << record.dump();
    lastBytes = bytes;
    lastMs = ms;
  }
}

INSTANTIATE_TEST_SUITE_P(Downloads,
                         DownloadProgressEventTest,
                         ::testing::Values(ProgressCase{"LengthKnown", true},
                                           ProgressCase{"ChunkedWithoutALength", false}),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Attachments refused ------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::string file;   // created in the folder with `bytes`
  std::string bytes;  // empty: an empty file
  json fields;        // expected besides "url"
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class AttachmentRefusalEventTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AttachmentRefusalEventTest, HasWhatWasKnownOfTheFile) {
  const RefusalCase& c = GetParam();
  test_support::TemporaryFolder folder;
  fs::path file = folder.write(c.file, c.bytes);
  StderrRecords log;
  EXPECT_FALSE(UNNotificationAttachment::attachmentWithIdentifier(
      "", URL::fileURLWithPath(file.string()), std::nullopt, nullptr));
  std::vector<json> records = log.records("attachment.refused");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["category"], "UserNotifications");
  EXPECT_EQ(records[0]["level"], "error");
  json expected = c.fields;
  expected["url"] = file.string();
  EXPECT_EQ(records[0]["fields"], expected);
}

INSTANTIATE_TEST_SUITE_P(Refusals,
                         AttachmentRefusalEventTest,
                         ::testing::Values(RefusalCase{"NoExtension",
                                                       "photo",
                                                       test_support::jpegBytes(),
                                                       {{"extension", ""},
                                                        {"sniffedType", nullptr},
                                                        {"size", nullptr},
                                                        {"limit", nullptr},
                                                        {"reason", "no extension"}}},
                                           RefusalCase{"UnsupportedExtension",
                                                       "notes.txt",
                                                       "text",
                                                       {{"extension", ".txt"},
                                                        {"sniffedType", nullptr},
                                                        {"size", nullptr},
                                                        {"limit", nullptr},
                                                        {"reason", "unsupported extension"}}},
                                           RefusalCase{"Empty",
                                                       "photo.jpg",
                                                       "",
                                                       {{"extension", ".jpg"},
                                                        {"sniffedType", nullptr},
                                                        {"size", 0},
                                                        {"limit", 10 * 1024 * 1024},
                                                        {"reason", "empty"}}},
                                           RefusalCase{"ContentOfAnotherKind",
                                                       "photo.jpg",
                                                       test_support::htmlPage(),
                                                       {{"extension", ".jpg"},
                                                        {"sniffedType", "text/html"},
                                                        {"size", test_support::htmlPage().size()},
                                                        {"limit", 10 * 1024 * 1024},
                                                        {"reason", "content of another kind"}}}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Moves refused and later answers dropped -------------------------------------

TEST(FileManagerEvent, ARefusedMoveHasBothPathsAndTheError) {
  test_support::TemporaryFolder folder;
  fs::path source = folder.write("f.tmp", "new");
  fs::path destination = folder.write("f.tmp.jpg", "old");
  StderrRecords log;
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(NSFileManager::defaultManager()->moveItemAtURL(
      URL::fileURLWithPath(source.string()), URL::fileURLWithPath(destination.string()), &error));
  ASSERT_TRUE(error);
  std::vector<json> records = log.records("move.refused");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["category"], "FileManager");
  EXPECT_EQ(records[0]["fields"], (json{{"from", source.string()},
                                        {"to", destination.string()},
                                        {"code", NSFileWriteFileExistsError},
                                        {"description", error->localizedDescription()}}));
  EXPECT_EQ(records[0]["message"], error->localizedDescription());
}

TEST(ContentHandlerEvent, ALaterAnswerIsDroppedWithTheRequestsIdentifier) {
  StderrRecords log;
  auto handler = makeContentHandlerForRequest("request-9", [](auto) {});
  auto content = std::make_shared<UNMutableNotificationContent>();
  handler(content);
  handler(content);
  std::vector<json> records = log.records("content.dropped");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["fields"], (json{{"identifier", "request-9"}}));
}

}  // namespace
