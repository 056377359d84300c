// The plain reasons the report gives for a notification without its
// attachment, from the payload's attachment and the log records' events and
// fields, and how paths in the extension's private folder are named.
#include "device/FallbackReasons.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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
        ReasonCase{"InfoRecordsGiveNone",
                   "jpg",
                   json::array({record("request.received", json::object()),
                                record("download.finished", {{"status", 200}})}),
                   {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
