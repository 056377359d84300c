// The plain reasons the report gives for a notification without its
// attachment, from the payload's attachment and the log records' events and
// fields, and how paths in the extension's private folder are named.
#include "device/FallbackReasons.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace device;

namespace {

using nlohmann::json;

const std::string kFolder = "/tmp/t/notification-host-Ab12Cd";

struct PathCase {
  std::string name;
  std::string text;
  std::string expected;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.name;
}

class PrivatePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PrivatePathTest, NamesAFileOfTheFolderByItsNameOnly) {
  EXPECT_EQ(withoutPrivatePaths(GetParam().text, kFolder), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts,
    PrivatePathTest,
    ::testing::Values(
        PathCase{"FileBeforeAColon",
                 "Cannot create attachment from " + kFolder + "/d-1.tmp.jpg: no.",
                 "Cannot create attachment from \"d-1.tmp.jpg\" in the extension's temporary "
                 "folder: no."},
        PathCase{"FileAtTheEndOfASentence", "there is no file at " + kFolder + "/none.jpg.",
                 "there is no file at \"none.jpg\" in the extension's temporary folder."},
        PathCase{"FileInASubfolder", "at " + kFolder + "/a/b.gif (gone)",
                 "at \"a/b.gif\" in the extension's temporary folder (gone)"},
        PathCase{"TheFolderItself", "outside " + kFolder + "; attach",
                 "outside the extension's temporary folder; attach"},
        PathCase{"AnotherFolderWithTheSameBeginning", "at " + kFolder + "2/x.jpg",
                 "at " + kFolder + "2/x.jpg"},
        PathCase{"NoPath", "The download failed.", "The download failed."}),
    [](const auto& info) { return info.param.name; });

json record(const std::string& event, json fields, bool error = false) {
  return {{"level", error ? "error" : "info"},
          {"category", "any"},
          {"event", event},
          {"fields", std::move(fields)},
          {"message", "words the report never reads for their meaning"}};
}

struct ReasonCase {
  std::string name;
  json type;  // the payload's "type"
  json events;
  std::vector<std::string> reasons;
};

void PrintTo(const ReasonCase& c, std::ostream* out) {
  *out << c.name;
}

class PlainReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(PlainReasonTest, OneSentencePerCause) {
  json userInfo{
      {"aps", {{"alert", "x"}}},
      {"ab", {{"att", {{"url", "https://media.test/a.jpg"}, {"type", GetParam().type}}}}}};
  EXPECT_EQ(plainFallbackReasons(userInfo, GetParam().events, kFolder), GetParam().reasons);
}

INSTANTIATE_TEST_SUITE_P(
    Records,
    PlainReasonTest,
    ::testing::Values(
        ReasonCase{"UntrustedCertificateSaysToPassTheCa",
                   "jpg",
                   json::array({record("download.failed",
                                       {{"url", "https://media.test/a.jpg"},
                                        {"code", -1202},
                                        {"description", "The certificate is not trusted."}},
                                       true),
                                record("fallback", {{"stage", "download"}, {"reason", "Error"}})}),
                   {"The download of https://media.test/a.jpg failed: The certificate is not "
                    "trusted; if it has a certificate of a CA of your own, pass that CA with "
                    "--ca-file FILE."}},
        ReasonCase{"TooLargeFromItsFields",
                   "jpg",
                   json::array({record("attachment.refused",
                                       {{"reason", "too large"}, {"size", 20}, {"limit", 10}},
                                       true),
                                record("fallback", {{"stage", "attachment"}, {"reason", "No."}})}),
                   {"The downloaded file is 20 bytes, over the device's limit of 10 bytes for its "
                    "kind of media."}},
        ReasonCase{"AnUnknownErrorRecordWithoutItsPaths",
                   "jpg",
                   json::array({json{{"level", "error"},
                                     {"event", "something.new"},
                                     {"fields", json::object()},
                                     {"message", "cannot read " + kFolder + "/x.jpg"}}}),
                   {"cannot read \"x.jpg\" in the extension's temporary folder"}},
        ReasonCase{
            "ATimeOutSaysHowMuchHadArrived",
            "mp4",
            json::array({record("download.progress",
                                {{"url", "https://media.test/a.mp4"},
                                 {"bytes", 1000000},
                                 {"expected", 5 * 1024 * 1024}}),
                         record("download.failed",
                                {{"url", "https://media.test/a.mp4"},
                                 {"code", -1001},
                                 {"description", "The request timed out: no data arrived for 2 s."},
                                 {"bytes", 1258291},
                                 {"expected", 5 * 1024 * 1024}},
                                true)}),
            {"The download of https://media.test/a.mp4 timed out after 1.2 MB of 5 MB had "
             "arrived: The request timed out: no data arrived for 2 s."}},
        ReasonCase{"ATimeOutBeforeAnythingArrivedAsBefore",
                   "mp4",
                   json::array({record("download.failed",
                                       {{"url", "https://media.test/a.mp4"},
                                        {"code", -1001},
                                        {"description", "The request timed out."},
                                        {"bytes", 0},
                                        {"expected", -1}},
                                       true)}),
                   {"The download of https://media.test/a.mp4 failed: The request timed out."}},
        ReasonCase{"AStoppedDownloadOfUnknownLength",
                   "mp4",
                   json::array({record("download.cancelled",
                                       {{"url", "https://media.test/a.mp4"},
                                        {"bytes", 348160},
                                        {"expected", -1}})}),
                   {"The download of https://media.test/a.mp4 was stopped after 340 KB had "
                    "arrived, before it finished."}},
        ReasonCase{"InfoRecordsGiveNone",
                   "jpg",
                   json::array({record("request.received", json::object()),
                                record("download.finished", {{"status", 200}})}),
                   {}}),
    [](const auto& info) { return info.param.name; });

struct ExpiryCase {
  std::string name;
  json events;
  std::string said;
};

void PrintTo(const ExpiryCase& c, std::ostream* out) {
  *out << c.name;
}

class DownloadAtExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(DownloadAtExpiryTest, TellsTheDownloadStillUnderWay) {
  EXPECT_EQ(downloadAtExpiry(GetParam().events), GetParam().said);
}

json progress(const std::string& url, long long bytes, long long expected) {
  return record("download.progress", {{"url", url}, {"bytes", bytes}, {"expected", expected}});
}

const std::string kMovie = "https://media.test/a.mp4";

INSTANTIATE_TEST_SUITE_P(
    Records,
    DownloadAtExpiryTest,
    ::testing::Values(
        ExpiryCase{"TheLatestProgress",
                   json::array({record("request.received", json::object()),
                                progress(kMovie, 400000, 5 * 1024 * 1024),
                                progress(kMovie, 1258291, 5 * 1024 * 1024)}),
                   "its download of " + kMovie + " timed out after 1.2 MB of 5 MB had arrived"},
        ExpiryCase{"TheCancelledRecordHasTheLastWord",
                   json::array({progress(kMovie, 400000, -1),
                                record("download.cancelled",
                                       {{"url", kMovie}, {"bytes", 2100000}, {"expected", -1}})}),
                   "its download of " + kMovie + " timed out after 2 MB had arrived"},
        ExpiryCase{"CancelledBeforeAnythingArrived",
                   json::array({record("download.cancelled",
                                       {{"url", kMovie}, {"bytes", 0}, {"expected", -1}})}),
                   "its download of " + kMovie + " timed out before any of it had arrived"},
        ExpiryCase{"AFinishedDownloadWasNotUnderWay",
                   json::array({progress(kMovie, 400000, 800000),
                                record("download.finished", {{"url", kMovie}, {"bytes", 800000}})}),
                   ""},
        ExpiryCase{"NoDownloadRecords", json::array({record("request.received", json::object())}),
                   ""}),
    [](const auto& info) { return info.param.name; });

TEST(DownloadSizeText, WholeBytesThenKilobytesThenMegabytes) {
  struct {
    long long bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1, "1 byte"},
               {1023, "1023 bytes"},    {1024, "1 KB"},
               {348160, "340 KB"},      {1024 * 1024, "1 MB"},
               {1258291, "1.2 MB"},     {5 * 1024 * 1024, "5 MB"},
               {150LL << 20, "150 MB"}, {(10LL << 30) + (1LL << 29), "10752 MB"}};
  for (const auto& c : cases)
    EXPECT_EQ(downloadSizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(arrivedText(1258291, 5 * 1024 * 1024), "1.2 MB of 5 MB");
  EXPECT_EQ(arrivedText(1258291, -1), "1.2 MB");
}

}  // namespace
