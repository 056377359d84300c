// notification-host end to end: options the host refuses, --preview and
// --help.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"

namespace {

using namespace host_test;

// Runs the host with command lines it has to turn down and checks three things together: exit
// status 2, a telling fragment on stderr and nothing on stdout. One parameterised body runs the
// table's rows, and two plain tests cover the preview page and the help text. The word OK in a row
// stands for a valid payload file, so that such a row is refused for its option and not for its
// payload.
struct BadOptionsCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const BadOptionsCase& value, std::ostream* out) {
  *out << value.name;
}

class BadOptionsTest : public HostTest, public ::testing::WithParamInterface<BadOptionsCase> {};

TEST_P(BadOptionsTest, ExitsWithAMessage) {
  work().write("ok.json", json{{"aps", {{"alert", "Hi"}}}}.dump());
  std::vector<std::string> args = GetParam().args;
  // The table's rows know nothing of a test's work folder, so the real path can only be put in
  // here. TwoPayloads thus gets the same path twice.
  for (auto& arg : args) {
    if (arg == "OK")
      arg = (work().path() / "ok.json").string();
  }
  HostRun run = host(args);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options,
    BadOptionsTest,
    ::testing::Values(
        BadOptionsCase{"NoPayload", {}, "no PAYLOAD given"},
        BadOptionsCase{"TwoPayloads", {"OK", "OK"}, "only one PAYLOAD"},
        BadOptionsCase{"MissingFile", {"/nonexistent/p.json"}, "cannot read the payload file"},
        BadOptionsCase{"PayloadIsAFolder", {"/"}, "it is a folder"},
        BadOptionsCase{"UnknownOption", {"--colour", "OK"}, "unknown option --colour"},
        BadOptionsCase{"TimeLimitNotANumber", {"--time-limit", "soon", "OK"}, "number of seconds"},
        BadOptionsCase{"TimeLimitZero", {"--time-limit=0", "OK"}, "more than 0"},
        BadOptionsCase{"GraceNegative", {"--grace", "-1", "OK"}, "--grace takes"},
        BadOptionsCase{"TimeLimitWithoutValue", {"OK", "--time-limit"}, "needs a value"},
        BadOptionsCase{"ExtensionIsAFile", {"--extension", "OK", "OK"}, "is not a folder"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, PreviewReplacesAnEarlierPageAndGoesToStdoutWithADash) {
  json payload{{"aps", {{"alert", "Hello"}}}};
  fs::path page = work().path() / "page.html";
  ASSERT_EQ(deliver(payload, {"--preview", page.string()}).exitCode, 0);
  ASSERT_EQ(deliver(payload, {"--preview", page.string()}).exitCode, 0)
      << "an earlier preview page is replaced";
  HostRun run = deliver(payload, {"--preview", "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // rfind() with position 0 matches only at the very start, so anything printed ahead of the page
  // fails the test.
  EXPECT_EQ(run.out.rfind("<!DOCTYPE html>", 0), 0u) << run.out.substr(0, 200);
  // A dash taken as a file name would leave a file called "-" in the working directory.
  EXPECT_FALSE(fs::exists("-"));
}

TEST_F(HostTest, HelpDescribesTheOptions) {
  HostRun run = host({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  for (const char* option : {"--extension", "--store", "--time-limit", "--grace", "--json",
                             "--ca-file", "--prune-store"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
