// The bundled extension process at the edges of its input and of its life:
// a protocol line far over the 1 MB limit, as a broken or hostile host might
// send it, is refused as it arrives, the extension's footprint (read from
// /proc while it runs) growing by less than the limit and a little more; and
// a process killed with SIGKILL in the middle of a download leaves no file
// of it behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "protocol/Messages.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestSupport.h"

using namespace device;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t kMB = 1 << 20;

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

TEST(OverlongLine, IsRefusedAsItArrivesWithoutBeingHeld) {
  test_support::TemporaryFolder folder;
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  ASSERT_TRUE(extension.waitForOutput([](const auto& lines) { return !lines.empty(); }, 30s));
  std::optional<std::uint64_t> before = readFootprint(extension.pid());
  ASSERT_TRUE(before);

  // 64 MB with no newline, written while the extension reads it.
  const std::string megabyte(kMB, 'x');
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(extension.write(megabyte));
  // Still inside the line: the refusal has come already.
  EXPECT_TRUE(extension.waitForOutput(
      [](const auto& lines) { return hasLine(lines, "line 1 is longer than 1 MB"); }, 10s))
      << "no refusal before the line ended";
  std::optional<std::uint64_t> after = readFootprint(extension.pid());
  ASSERT_TRUE(after);
  std::cout << "[ memory   ] footprint " << megabytesText(*before) << " before the 64 MB line, "
            << megabytesText(*after) << " inside it\n";
#ifndef QB_SANITIZED
  // Not under a sanitizer, whose shadow of the line's megabyte counts too.
  EXPECT_LT(*after, *before + 2 * kMB)
      << "the footprint went from " << megabytesText(*before) << " to " << megabytesText(*after);
#endif

  // The rest of the line goes unread; the next line is served as line 2.
  ASSERT_TRUE(extension.write(megabyte + "\n" +
                              protocol::encode(protocol::HostMessage(protocol::Expire{"next"}))));
  EXPECT_TRUE(extension.waitForOutput(
      [](const auto& lines) {
        return hasLine(lines, "line 2: no outstanding request \\\"next\\\"");
      },
      10s));
  int refusals = 0;
  for (const auto& line : extension.outputLines())
    refusals += line.find("longer than 1 MB") != std::string::npos;
  EXPECT_EQ(refusals, 1) << "one refusal for the one line";

  extension.closeInput();
  auto status = extension.waitForExit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the extension " << test_support::describeWaitStatus(*status);
}

// How many bytes a file of the extension's in `folder` holds through its
// open descriptors, named or not; 0 when it has none open there.
off_t bytesOpenIn(pid_t pid, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  off_t largest = 0;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    fs::path target = fs::read_symlink(it->path(), unreadable);
    if (unreadable || target.string().rfind(folder.string() + "/", 0) != 0)
      continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
      largest = std::max(largest, info.st_size);
  }
  return largest;
}

TEST(KilledMidDownload, LeavesNoFile) {
  constexpr std::size_t kSent = 64 * 1024;
  std::atomic<bool> over{false};
  test_support::LoopbackServer media;
  media.server().Get("/half.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("image/jpeg", [&](std::size_t, httplib::DataSink& sink) {
      std::string part = test_support::jpegBytes(kSent);
      if (!sink.write(part.data(), part.size()))
        return false;
      // The rest never comes while the test runs.
      for (int i = 0; i < 1000 && !over && sink.is_writable(); ++i)
        std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  media.start();

  test_support::TemporaryFolder folder;
  const std::filesystem::path canonical = std::filesystem::canonical(folder.path());
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  json userInfo = {{"aps", {{"mutable-content", 1}, {"alert", {{"title", "t"}}}}},
                   {"ab", {{"att", {{"url", media.url("/half.jpg")}, {"type", "jpg"}}}}}};
  ASSERT_TRUE(extension.write(protocol::encode(
      protocol::HostMessage(protocol::Request{"half", {{"title", "t"}, {"userInfo", userInfo}}}))));
  // Until the part sent is in the download's file.
  bool written = false;
  for (int i = 0; i < 2000 && !written; ++i) {
    written = bytesOpenIn(extension.pid(), canonical) >= static_cast<off_t>(kSent);
    if (!written)
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(written) << "the download never wrote the part sent";
  ASSERT_EQ(::kill(extension.pid(), SIGKILL), 0);
  auto status = extension.waitForExit(20s);
  over = true;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << ::testing::PrintToString(left);
}

}  // namespace
