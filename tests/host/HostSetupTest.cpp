// notification-host end to end: setups the host cannot work with, and how
// scripts call it.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"

namespace {

using namespace host_test;

// One run of the host: the arguments and environment `prepare` makes in
// the case's folders, what the run must end with.
class SetupTest;

// A row of the test table. The exit code also picks the checks: 0 compares `outcome`, anything
// else compares the JSON error, so a row fills in the fields its branch reads and leaves the
// others empty.
struct SetupCase {
  std::string name;
  // Runs before the test adds its defaults, so an option or variable set here takes their place.
  // It takes the fixture by reference, which is why SetupTest is declared ahead of this struct.
  std::function<
      void(const SetupTest&, std::vector<std::string>&, std::map<std::string, std::string>&)>
      prepare;
  int exitCode;
  std::string message;  // in stderr (and in the JSON error, with --json)
  std::string outcome;  // the --json report's "outcome", when the run shows it
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failing case would be shown as raw bytes.
void PrintTo(const SetupCase& value, std::ostream* out) {
  *out << value.name;
}

// The using-declarations make these protected members public: the `prepare` lambdas are not
// members of the fixture and could not call them otherwise.
class SetupTest : public HostTest, public ::testing::WithParamInterface<SetupCase> {
 public:
  using HostTest::fakeBundle;
  using HostTest::markingBundle;
  using HostTest::store;
  using HostTest::work;
};

TEST_P(SetupTest, EndsWithItsStatusAndSaysWhy) {
  const SetupCase& c = GetParam();
  json payload{{"aps", {{"alert", "Hello"}, {"mutable-content", 1}}}};
  std::vector<std::string> args{"--json"};
  std::map<std::string, std::string> environment;
  c.prepare(*this, args, environment);
  // The defaults are added only when `prepare` gave no such option, so the host never gets two
  // values for it. StoreUnderProc, for one, keeps its /proc/x and gets just the default extension.
  if (std::find(args.begin(), args.end(), "--store") == args.end()) {
    args.push_back("--store");
    args.push_back(store().string());
  }
  if (std::find(args.begin(), args.end(), "--extension") == args.end()) {
    args.push_back("--extension");
    args.push_back(markingBundle().string());
  }
  // Written after `prepare` has run, and under this exact name: PreviewOverPayload names the same
  // path before the file exists, and relies on it being there when the host starts.
  args.push_back(work().write("payload.json", payload.dump()).string());
  HostRun run = host(args, "", environment);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err << run.out;
  // An empty message is found at position 0 of any text, so the rows that succeed pass here
  // without a message.
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  json report = run.report();
  if (c.exitCode == 0) {
    EXPECT_EQ(report["outcome"], c.outcome) << run.out;
    EXPECT_EQ(report["version"], 1);
  } else {
    ASSERT_TRUE(report.contains("error")) << run.out;
    EXPECT_EQ(report["error"]["code"], c.exitCode == 3 ? "host-unusable" : "bad-input");
    EXPECT_NE(report["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << report;
    // Checked on failures alone, since the rows that exit with 0 do start the marking extension
    // and so leave the marker.
    EXPECT_FALSE(fs::exists(marker())) << "the extension was started";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups,
    SetupTest,
    ::testing::Values(
        SetupCase{
            "BundleMissing",
            [](const SetupTest& t, auto& args, auto&) {
              args.insert(args.end(), {"--extension", (t.work().path() / "none.appex").string()});
            },
            3, "is missing", ""},
        SetupCase{
            "BundleWithoutInfoPlist",
            [](const SetupTest& t, auto& args, auto&) {
              // The folder exists, so this run gets past the missing-bundle error and has to fail
              // on the file inside it.
              fs::create_directories(t.work().path() / "empty.appex");
              args.insert(args.end(), {"--extension", (t.work().path() / "empty.appex").string()});
            },
            3, "Info.plist", ""},
        SetupCase{"ExecutableNotStartable",
                  [](const SetupTest& t, auto& args, auto&) {
                    fs::path bundle = t.fakeBundle("x.appex", "");
                    // fakeBundle makes the script executable; this takes the bit away for
                    // everyone. Root cannot execute a file with no execute bit either, so the case
                    // also holds in a container run as root.
                    fs::permissions(bundle / "quillobraneNotification",
                                    fs::perms::owner_read | fs::perms::owner_write);
                    args.insert(args.end(), {"--extension", bundle.string()});
                  },
                  3, "cannot be started", ""},
        SetupCase{"StoreUnderAFile",
                  [](const SetupTest& t, auto& args, auto&) {
                    // A path below a regular file cannot be created by any user, so this does not
                    // depend on permissions.
                    fs::path file = t.work().write("plain.txt", "x");
                    args.insert(args.end(), {"--store", (file / "store").string()});
                  },
                  3, "cannot be written", ""},
        // A file system that takes no folder, though access() lets root write
        // to it.
        SetupCase{"StoreUnderProc",
                  [](const SetupTest&, auto& args, auto&) {
                    args.insert(args.end(), {"--store", "/proc/x"});
                  },
                  3, "cannot be written", ""},
        SetupCase{"TmpdirMissing",
                  [](const SetupTest& t, auto&, auto& environment) {
                    // host() adds its own TMPDIR with emplace, which leaves this value in place.
                    environment["TMPDIR"] = (t.work().path() / "no-such-folder").string();
                  },
                  3, "point TMPDIR at a writable folder", ""},
        // The marking extension never answers: short limits end these runs at once.
        SetupCase{"RelativeExtension",
                  [](const SetupTest& t, auto& args, auto&) {
                    fs::path bundle = t.markingBundle();
                    args.insert(args.end(),
                                {"--extension", fs::relative(bundle, fs::current_path()).string(),
                                 "--time-limit", "1", "--grace", "1"});
                  },
                  0, "", "unaltered"},
        SetupCase{"RelativeStore",
                  [](const SetupTest& t, auto& args, auto&) {
                    // The store need not exist yet: fs::relative also works on the missing tail of
                    // a path. The host inherits the test's working folder, so the relative path
                    // means the same place to both.
                    args.insert(
                        args.end(),
                        {"--store",
                         fs::relative(t.work().path() / "store", fs::current_path()).string(),
                         "--time-limit", "1", "--grace", "1"});
                  },
                  0, "", "unaltered"},
        SetupCase{
            "PreviewOverPayload",
            [](const SetupTest& t, auto& args, auto&) {
              args.insert(args.end(), {"--preview", (t.work().path() / "payload.json").string()});
            },
            2, "is the payload file", ""},
        SetupCase{"PreviewOverAnotherFile",
                  [](const SetupTest& t, auto& args, auto&) {
                    fs::path notes = t.work().write("notes.html", "<p>mine</p>");
                    args.insert(args.end(), {"--preview", notes.string()});
                  },
                  2, "is not a preview page", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
