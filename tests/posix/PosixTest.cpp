// The POSIX module against the real thing: descriptors checked with fcntl,
// writes through real pipes, the temporary folder from the real
// environment, and real child processes (/bin/sh scripts).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "posix/ArgumentReader.h"
#include "posix/Base64.h"
#include "posix/Clock.h"
#include "posix/FileDescriptor.h"
#include "posix/Subprocess.h"
#include "posix/TemporaryFolder.h"
#include "posix/Uuid.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int openDevNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(FileDescriptor, ClosesOnceWhenItsLastOwnerGoes) {
  int fd = openDevNull();
  {
    posix::FileDescriptor first(fd);
    posix::FileDescriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    posix::FileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(FileDescriptor, ReleaseGivesItUpAndResetClosesTheOldOne) {
  int kept = openDevNull();
  int replaced = openDevNull();
  int taken = openDevNull();
  {
    posix::FileDescriptor owner(kept);
    EXPECT_EQ(owner.release(), kept);
    owner.reset(replaced);
    owner.reset(taken);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_TRUE(isOpen(taken));
  }
  EXPECT_TRUE(isOpen(kept));
  EXPECT_FALSE(isOpen(taken));
  ::close(kept);
}

// Pipes hold 64 KB: larger texts go in several partial writes.
class WriteAll : public testing::TestWithParam<std::size_t> {};

TEST_P(WriteAll, EveryByteArrivesInOrder) {
  std::string text(GetParam(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + i % 26);
  posix::Pipe pipe;
  ASSERT_TRUE(posix::makePipe(&pipe));
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(posix::writeAll(pipe.write.get(), text));
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(received, text);
}

INSTANTIATE_TEST_SUITE_P(Sizes,
                         WriteAll,
                         testing::Values(0, 1, 65536, 65537, 3 << 20),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

TEST(WriteAllTo, AClosedPipeFailsWithEPIPE) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  posix::Pipe pipe;
  ASSERT_TRUE(posix::makePipe(&pipe));
  pipe.read.reset();
  errno = 0;
  EXPECT_FALSE(posix::writeAll(pipe.write.get(), "lost"));
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, previous);
}

struct TmpdirCase {
  const char* name;
  std::optional<std::string> value;  // nothing: unset
  std::string folder;
};
void PrintTo(const TmpdirCase& c, std::ostream* os) {
  *os << c.name;
}

class TemporaryFolder : public testing::TestWithParam<TmpdirCase> {};

TEST_P(TemporaryFolder, ComesFromTmpdirElseTmp) {
  const char* previous = std::getenv("TMPDIR");
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  if (GetParam().value)
    ::setenv("TMPDIR", GetParam().value->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::string folder = posix::temporaryFolder();
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(folder, GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(Values,
                         TemporaryFolder,
                         testing::Values(TmpdirCase{"Unset", std::nullopt, "/tmp"},
                                         TmpdirCase{"Empty", "", "/tmp"},
                                         TmpdirCase{"Plain", "/var/cache/qb", "/var/cache/qb"},
                                         TmpdirCase{"TrailingSlashes", "/var/cache/qb//",
                                                    "/var/cache/qb"},
                                         TmpdirCase{"Root", "/", "/"},
                                         TmpdirCase{"Relative", "scratch/", "scratch"}),
                         [](const auto& info) { return std::string(info.param.name); });

class RandomUuid : public ::testing::TestWithParam<posix::UuidCase> {};

// Canonical, version 4 with the RFC 4122 variant, in the case asked for, and
// never the same twice.
TEST_P(RandomUuid, IsAVersion4UuidInItsCaseAndNeverRepeats) {
  const std::string digits =
      GetParam() == posix::UuidCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string uuid = posix::randomUuid(GetParam());
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t at = 0; at < uuid.size(); ++at) {
      bool dash = at == 8 || at == 13 || at == 18 || at == 23;
      ASSERT_TRUE(dash ? uuid[at] == '-' : digits.find(uuid[at]) != std::string::npos) << uuid;
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string(GetParam() == posix::UuidCase::kUpper ? "89AB" : "89ab").find(uuid[19]),
              std::string::npos)
        << uuid;
    EXPECT_TRUE(seen.insert(uuid).second) << uuid;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         RandomUuid,
                         ::testing::Values(posix::UuidCase::kLower, posix::UuidCase::kUpper),
                         [](const auto& info) {
                           return info.param == posix::UuidCase::kUpper ? "Upper" : "Lower";
                         });

// A command line read as the front ends read theirs; "--with" takes a value,
// every other argument is a flag. What was read, in order: "NAME=VALUE",
// "NAME", or the error that ended it.
struct ArgumentsCase {
  const char* name;
  std::vector<const char*> argv;
  std::vector<std::string> read;
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) {
  *out << c.name;
}

class ArgumentReading : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentReading, GivesNamesValuesAndWhatIsWrong) {
  std::vector<const char*> argv{"program"};
  argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
  posix::ArgumentReader arguments(static_cast<int>(argv.size()), argv.data(), 1);
  std::vector<std::string> read;
  std::string value, error;
  while (arguments.next()) {
    bool ok =
        arguments.name() == "--with" ? arguments.value(&value, &error) : arguments.noValue(&error);
    if (!ok) {
      read.push_back("error: " + error);
      break;
    }
    read.push_back(arguments.name() == "--with" ? arguments.name() + "=" + value
                                                : arguments.name());
  }
  EXPECT_EQ(read, GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ArgumentReading,
    ::testing::Values(
        ArgumentsCase{"Nothing", {}, {}},
        ArgumentsCase{"ValueThenFlag", {"--with", "a", "--flag"}, {"--with=a", "--flag"}},
        ArgumentsCase{"InlineValue", {"--with=a=b"}, {"--with=a=b"}},
        ArgumentsCase{"EmptyInlineValue", {"--with=", "x"}, {"--with=", "x"}},
        ArgumentsCase{"NextArgumentIsTheValue", {"--with", "--flag"}, {"--with=--flag"}},
        ArgumentsCase{"MissingValue",
                      {"--flag", "--with"},
                      {"--flag", "error: --with needs a value"}},
        ArgumentsCase{"FlagWithValue", {"--flag=1"}, {"error: --flag takes no value"}},
        ArgumentsCase{"ShortOptionIsNotSplit", {"-h=1", "-"}, {"-h=1", "-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 4648's examples, both alphabets, and bytes that differ between them.
struct Base64Case {
  const char* name;
  std::string bytes;
  std::string plain, url;
};

void PrintTo(const Base64Case& c, std::ostream* out) {
  *out << c.name;
}

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, EncodesAndDecodesBothWays) {
  EXPECT_EQ(posix::base64Encode(GetParam().bytes), GetParam().plain);
  EXPECT_EQ(posix::base64UrlEncode(GetParam().bytes), GetParam().url);
  EXPECT_EQ(posix::base64UrlDecode(GetParam().url), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         Base64,
                         ::testing::Values(Base64Case{"Empty", "", "", ""},
                                           Base64Case{"One", "f", "Zg==", "Zg"},
                                           Base64Case{"Two", "fo", "Zm8=", "Zm8"},
                                           Base64Case{"Three", "foo", "Zm9v", "Zm9v"},
                                           Base64Case{"Four", "foob", "Zm9vYg==", "Zm9vYg"},
                                           Base64Case{"Five", "fooba", "Zm9vYmE=", "Zm9vYmE"},
                                           Base64Case{"Six", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                           Base64Case{"HighBits", "\xfb\xff\xfe", "+//+", "-__-"},
                                           Base64Case{"Nul", std::string(2, '\0'), "AAA=", "AAA"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string text;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class Base64UrlRefused : public ::testing::TestWithParam<RefusedCase> {};

// Strict: one text for one sequence of bytes, nothing of the other alphabet.
TEST_P(Base64UrlRefused, IsNotDecoded) {
  EXPECT_EQ(posix::base64UrlDecode(GetParam().text), std::nullopt) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts,
                         Base64UrlRefused,
                         ::testing::Values(RefusedCase{"Padding", "Zg=="},
                                           RefusedCase{"PartPadding", "Zg="},
                                           RefusedCase{"OneCharacter", "Z"},
                                           RefusedCase{"OneCharacterPastAGroup", "Zm9vY"},
                                           RefusedCase{"BitsPastTheLastByte", "Zh"},
                                           RefusedCase{"BitsPastTheLastTwoBytes", "Zm9"},
                                           RefusedCase{"StandardAlphabet", "+//+"},
                                           RefusedCase{"MixedAlphabets", "-_/-"},
                                           RefusedCase{"Blank", "Zm 9v"},
                                           RefusedCase{"LineFeed", "Zm9v\n"},
                                           RefusedCase{"Dot", "Zm9v."}),
                         [](const auto& info) { return std::string(info.param.name); });

// Long input goes to OpenSSL in pieces: the text is the pieces' texts one
// after the other, and decodes to the bytes.
TEST(Base64Long, PiecesJoinSeamlessly) {
  std::string bytes((3 << 20) + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7919) >> 3);
  const std::size_t split = 3 << 20;
  std::string text = posix::base64Encode(bytes);
  EXPECT_EQ(text,
            posix::base64Encode(bytes.substr(0, split)) + posix::base64Encode(bytes.substr(split)));
  EXPECT_EQ(posix::base64UrlDecode(posix::base64UrlEncode(bytes)), bytes);
}

TEST(Clock, TheMonotonicClockNeverGoesBack) {
  double previous = posix::seconds();
  for (int i = 0; i < 1000; ++i) {
    double now = posix::seconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(Clock, UnixTimeIsTheSystemsWallClock) {
  std::int64_t before = ::time(nullptr);
  std::int64_t seconds = posix::unixSeconds();
  std::int64_t milliseconds = posix::unixMilliseconds();
  std::int64_t after = ::time(nullptr);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_GE(milliseconds / 1000, before);
  EXPECT_LE(milliseconds / 1000, after);
}

// A child that runs `script` in /bin/sh, with `options` otherwise.
posix::Subprocess shell(const std::string& script, posix::SpawnOptions options = {}) {
  options.argv = {"/bin/sh", "-c", script};
  std::string error;
  auto child = posix::Subprocess::start(options, &error);
  if (!child)
    throw std::runtime_error("cannot start /bin/sh: " + error);
  return std::move(*child);
}

// What a child writes on stdout, until it closes it.
std::string readAll(posix::FileDescriptor& fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

struct ChildCase {
  const char* name;
  std::string script;
  bool ownEnvironment = false;  // QB_SET=yes and nothing else (no QB_INHERITED)
  bool inFolder = false;        // working folder: a fresh folder, in $QB_FOLDER
  bool defaultSignals = false;
  std::string status;  // describeWaitStatus
};
void PrintTo(const ChildCase& c, std::ostream* os) {
  *os << c.name;
}

class Child : public testing::TestWithParam<ChildCase> {};

TEST_P(Child, RunsAsAskedAndEndsAsItsWaitStatusSays) {
  const ChildCase& c = GetParam();
  test_support::TemporaryFolder folder;
  ::setenv("QB_INHERITED", "kept", 1);
  posix::SpawnOptions options;
  if (c.ownEnvironment)
    options.environment = std::vector<std::string>{"QB_SET=yes"};
  else
    options.environment = posix::environmentWith(
        {{"QB_FOLDER", folder.path().string()}, {"QB_SET", "yes"}, {"QB_UNSET", std::nullopt}});
  if (c.inFolder)
    options.workingFolder = folder.path().string();
  options.defaultSignals = c.defaultSignals;
  auto previous = ::signal(SIGPIPE, SIG_IGN);  // inherited unless put back to default
  auto child = shell(c.script, options);
  ::signal(SIGPIPE, previous);
  ::unsetenv("QB_INHERITED");
  EXPECT_EQ(posix::describeWaitStatus(child.wait()), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    Child,
    testing::Values(
        ChildCase{"ExitStatus", "exit 3", false, false, false, "exited with status 3"},
        ChildCase{"Signal", "kill -KILL $$", false, false, false,
                  "was killed by signal 9 (SIGKILL, Killed)"},
        ChildCase{"EnvironmentChanged",
                  "test \"$QB_SET\" = yes && test -z \"${QB_UNSET+set}\" && test -n \"$HOME\"",
                  false, false, false, "exited with status 0"},
        ChildCase{"EnvironmentOfItsOwn",
                  "test \"$QB_SET\" = yes && test -z \"${QB_INHERITED+set}\"", true, false, false,
                  "exited with status 0"},
        ChildCase{"WorkingFolder", "test \"$(pwd -P)\" = \"$(cd \"$QB_FOLDER\" && pwd -P)\"", false,
                  true, false, "exited with status 0"},
        ChildCase{"SignalsInheritedIgnored", "kill -PIPE $$; exit 0", false, false, false,
                  "exited with status 0"},
        ChildCase{"SignalsAtDefault", "kill -PIPE $$; exit 0", false, false, true,
                  "was killed by signal 13 (SIGPIPE, Broken pipe)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildDescriptors, StdinAndStdoutAreThePipesGiven) {
  posix::Pipe input, output;
  ASSERT_TRUE(posix::makePipe(&input));
  ASSERT_TRUE(posix::makePipe(&output));
  posix::SpawnOptions options;
  options.standardInput = input.read.get();
  options.standardOutput = output.write.get();
  auto child = shell("read line; echo \"got $line\"", options);
  input.read.reset();
  output.write.reset();
  ASSERT_TRUE(posix::writeAll(input.write.get(), "ping\n"));
  input.write.reset();
  EXPECT_EQ(readAll(output.read), "got ping\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildDescriptors, MoreDescriptorsArriveUnderTheNumbersGiven) {
  posix::Pipe toChild, fromChild;
  ASSERT_TRUE(posix::makePipe(&toChild));
  ASSERT_TRUE(posix::makePipe(&fromChild));
  posix::SpawnOptions options;
  options.moreDescriptors = {{toChild.read.get(), 3}, {fromChild.write.get(), 4}};
  auto child = shell("read line <&3; echo \"back: $line\" >&4", options);
  toChild.read.reset();
  fromChild.write.reset();
  ASSERT_TRUE(posix::writeAll(toChild.write.get(), "over 3\n"));
  toChild.write.reset();
  EXPECT_EQ(readAll(fromChild.read), "back: over 3\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildWait, TimesOutWhileItRunsAndReapsOnceItEnds) {
  auto child = shell("exec sleep 30");
  EXPECT_EQ(child.wait(20ms), std::nullopt);
  child.kill(SIGTERM);
  auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(posix::describeWaitStatus(*status), "was killed by signal 15 (SIGTERM, Terminated)");
  // Reaped: the pid is no child of ours any more, and the status stays.
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(child.wait(0ms), status);
}

// Whether `pid` is no running process: gone, or dead and not yet reaped by
// whoever inherited it.
bool isGone(pid_t pid) {
  std::string stat = test_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' ||
         stat[end + 2] == 'X';
}

bool goneWithin(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!isGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ChildKill, EndsItsWholeGroup) {
  posix::Pipe output;
  ASSERT_TRUE(posix::makePipe(&output));
  posix::SpawnOptions options;
  options.standardOutput = output.write.get();
  options.ownProcessGroup = true;
  auto child = shell("sleep 30 >/dev/null & echo $!; wait", options);
  output.write.reset();
  std::string line;
  char c;
  while (::read(output.read.get(), &c, 1) == 1 && c != '\n')
    line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child.pid());
  child.kill(SIGKILL);
  child.wait();
  EXPECT_TRUE(goneWithin(grandchild, 10s)) << "the background sleep " << grandchild << " outlived";
}

// A leader that exited is waited for without being reaped: what it left
// running in its group can still be ended through the group's number, and
// its status comes when it is reaped.
TEST(ChildWaitForExit, LeavesTheExitedLeaderUnreapedForItsGroupToBeEnded) {
  posix::Pipe output;
  ASSERT_TRUE(posix::makePipe(&output));
  posix::SpawnOptions options;
  options.standardOutput = output.write.get();
  options.ownProcessGroup = true;
  auto child = shell("sleep 30 >/dev/null & echo $!; exit 3", options);
  output.write.reset();
  pid_t grandchild = std::stoi(readAll(output.read));
  EXPECT_FALSE(shell("exec sleep 30").waitForExit(20ms));
  ASSERT_TRUE(child.waitForExit(10s));
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), nullptr, WEXITED | WNOHANG | WNOWAIT),
            0)
      << "reaped already";
  EXPECT_FALSE(isGone(grandchild));
  child.kill(SIGKILL);
  EXPECT_EQ(posix::describeWaitStatus(child.wait()), "exited with status 3");
  EXPECT_TRUE(goneWithin(grandchild, 10s)) << "the background sleep " << grandchild << " outlived";
}

TEST(ChildOwner, KillsAndReapsAChildStillRunning) {
  pid_t pid;
  {
    auto child = shell("exec sleep 30");
    pid = child.pid();
    auto moved = std::move(child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(isGone(pid));
}

TEST(ChildStart, AMissingProgramIsRefusedWithTheReason) {
  posix::SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  std::string error;
  EXPECT_FALSE(posix::Subprocess::start(options, &error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
