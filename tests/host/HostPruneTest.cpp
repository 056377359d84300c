// notification-host end to end: --prune-store, removing the store's
// attachments older than the days given.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"

namespace {

using namespace host_test;

// Fills a store with four files, a folder and a symbolic link, sets their ages, runs the host on
// it and compares the names left with the expected set. A row gives the arguments, the status, the
// survivors and a fragment of the message. STORE and PAYLOAD in the arguments are marks that the
// test body swaps for real paths before the run. The rows the host refuses expect the whole store
// back, so a bad command line must not remove anything.
struct PruneCase {
  std::string name;
  std::vector<std::string> args;  // after --prune-store
  int exitCode;
  // The files of the store left afterwards (of a.jpg 1 h old, b.gif 2 days,
  // c.mp4 10 days, d.m4a 40 days; old/ a folder and link.jpg a symbolic link,
  // both 40 days old, never removed).
  std::set<std::string> left;
  std::string message;  // on stdout for status 0, stderr otherwise
};

void PrintTo(const PruneCase& value, std::ostream* out) {
  *out << value.name;
}

class PruneStoreTest : public HostTest, public ::testing::WithParamInterface<PruneCase> {};

// Expected wherever nothing may be removed: the refused command lines, and an age limit beyond the
// oldest file.
const std::set<std::string> kWholeStore{"a.jpg", "b.gif", "c.mp4", "d.m4a", "old", "link.jpg"};

TEST_P(PruneStoreTest, RemovesTheAttachmentsOlderThanTheDaysGiven) {
  fs::create_directories(store() / "old");
  const std::map<std::string, double> ages{{"a.jpg", 1.0 / 24}, {"b.gif", 2}, {"c.mp4", 10},
                                           {"d.m4a", 40},       {"old", 40},  {"link.jpg", 40}};
  for (const auto& [name, days] : ages) {
    fs::path path = store() / name;
    if (name == "link.jpg")
      fs::create_symlink(store() / "d.m4a", path);
    else if (name != "old")
      std::ofstream(path) << std::string(100, 'x');
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    // times[0] is the access time and stays at now; only times[1], the modification time, goes
    // back. For a.jpg, 1.0 / 24 days comes to about 3600 seconds.
    times[1].tv_sec -= static_cast<time_t>(days * 24 * 60 * 60);
    // AT_SYMLINK_NOFOLLOW sets the time of the link itself; without it the call would change
    // d.m4a, the link's target, and leave link.jpg looking new.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  std::vector<std::string> args{"--prune-store"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  for (auto& arg : args) {
    // Only the first five characters are replaced, so "STORE/d.m4a" becomes the path of that file
    // inside the store.
    if (arg.rfind("STORE", 0) == 0)
      arg = store().string() + arg.substr(5);
    if (arg == "PAYLOAD")
      arg = work().write("payload.json", payloadNaming("http://127.0.0.1:9/a.jpg").dump()).string();
  }
  HostRun run = host(args);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.out << run.err;
  // Comparing whole sets catches a file wrongly kept, a file wrongly removed and a stray one added
  // to the store.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(store()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, GetParam().left);
  const std::string& said = GetParam().exitCode == 0 ? run.out : run.err;
  EXPECT_NE(said.find(GetParam().message), std::string::npos) << said;
}

// The files are 100 bytes each, so 30 days removes d.m4a alone and 100 bytes, and 1 day removes
// three files. 0.01 days is 864 seconds, less than the hour of a.jpg, so all four go and 400 bytes
// are reported. The folder and the link outlast even 0 days.
INSTANTIATE_TEST_SUITE_P(
    Ages,
    PruneStoreTest,
    ::testing::Values(
        PruneCase{"ThirtyDays",
                  {"30", "--store", "STORE"},
                  0,
                  {"a.jpg", "b.gif", "c.mp4", "old", "link.jpg"},
                  "Removed 1 attachment last changed more than 30 days ago"},
        PruneCase{"OneDay",
                  {"1", "--store", "STORE"},
                  0,
                  {"a.jpg", "old", "link.jpg"},
                  "Removed 3 attachments last changed more than 1 days ago"},
        PruneCase{"FractionOfADay",
                  {"0.01", "--store", "STORE"},
                  0,
                  {"old", "link.jpg"},
                  "(400 bytes); 0 kept"},
        PruneCase{"ZeroRemovesEveryAttachment",
                  {"0", "--store", "STORE"},
                  0,
                  {"old", "link.jpg"},
                  "Removed 4 attachments"},
        PruneCase{"MoreDaysThanAnyIsOld",
                  {"365", "--store", "STORE"},
                  0,
                  kWholeStore,
                  "Removed 0 attachments"},
        PruneCase{"AsJSON",
                  {"30", "--json", "--store", "STORE"},
                  0,
                  {"a.jpg", "b.gif", "c.mp4", "old", "link.jpg"},
                  "\"removedBytes\": 100"},
        PruneCase{"NegativeDays", {"-1", "--store", "STORE"}, 2, kWholeStore, "number of days"},
        PruneCase{"DaysThatAreNoNumber",
                  {"soon", "--store", "STORE"},
                  2,
                  kWholeStore,
                  "not \"soon\""},
        PruneCase{"WithAPayload",
                  {"30", "--store", "STORE", "PAYLOAD"},
                  2,
                  kWholeStore,
                  "takes no PAYLOAD"},
        PruneCase{"StoreThatIsAFile",
                  {"30", "--store", "STORE/d.m4a"},
                  2,
                  kWholeStore,
                  "is not a folder"}),
    [](const auto& info) { return info.param.name; });

// A store that is missing counts as an empty one, with status 0, and pruning must not create it.
TEST_F(HostTest, PruningAStoreThatDoesNotExistRemovesNothing) {
  HostRun run = host({"--prune-store", "1", "--store", (store() / "none").string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Removed 0 attachments"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(store() / "none"));
}

}  // namespace
