// The bundled extension fed a protocol line far over the 1 MB limit, as a
// broken or hostile host might send it: the line is refused as it arrives,
// the extension's footprint (read from /proc while it runs) grows by less
// than the limit and a little more, and it goes on serving the lines after.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "protocol/Messages.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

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
  EXPECT_LT(*after, *before + 2 * kMB)
      << "the footprint went from " << megabytesText(*before) << " to " << megabytesText(*after);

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

}  // namespace
