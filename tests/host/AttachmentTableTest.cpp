// The README's table of attachment kinds (file-name extensions and size
// limits) and the one --help prints, checked against what attachment
// creation does with real files of those names and sizes: every extension
// of a kind is refused one byte over the kind's limit and not for its size
// at the limit, and the extensions the platform names as supported are the
// table's.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/UNNotificationAttachment.h"
#include "tests/support/MarkdownTable.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Kind {
  std::string name;
  std::vector<std::string> extensions;
  std::uint64_t limit = 0;  // bytes
  std::string limitText;    // as the README writes it, e.g. "10 MB (10485760 bytes)"
};

std::vector<Kind> readmeKinds() {
  std::vector<Kind> kinds;
  std::string readme = test_support::readFile(QB_README);
  // The first table is the payload's keys, the second the kinds.
  for (const auto& row : test_support::markdownTableAfter(readme, "### Attachments", 1)) {
    if (row.size() != 4)
      continue;
    Kind kind{row[0], test_support::codeSpans(row[1]), 0, row[3]};
    auto open = row[3].find('(');
    if (open != std::string::npos)
      kind.limit = std::stoull(row[3].substr(open + 1));
    kinds.push_back(kind);
  }
  return kinds;
}

// The refusal of a file named `name` of `size` bytes, all of them zeros (a
// hole: nothing is written), or null when it is taken.
std::shared_ptr<NSError> refusalOf(const fs::path& folder,
                                   const std::string& name,
                                   std::uint64_t size) {
  fs::path path = folder / name;
  { std::ofstream(path).put('\0'); }
  fs::resize_file(path, size);
  std::shared_ptr<NSError> error;
  auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
      "table", URL::fileURLWithPath(path.string()), std::nullopt, &error);
  fs::remove(path);
  return attachment ? nullptr : error;
}

TEST(AttachmentTableTest, ReadmeKindsAreTheLimitsOfEachExtension) {
  auto kinds = readmeKinds();
  ASSERT_EQ(kinds.size(), 3u) << "the README's table of attachment kinds is not found";
  test_support::TemporaryFolder folder;
  for (const auto& kind : kinds) {
    ASSERT_GT(kind.limit, 0u) << kind.name << ": " << kind.limitText;
    ASSERT_FALSE(kind.extensions.empty()) << kind.name;
    for (const auto& extension : kind.extensions) {
      SCOPED_TRACE(kind.name + " ." + extension);
      auto over = refusalOf(folder.path(), "over." + extension, kind.limit + 1);
      ASSERT_NE(over, nullptr);
      EXPECT_EQ(over->code(), UNErrorCodeAttachmentInvalidFileSize) << over->localizedDescription();
      auto at = refusalOf(folder.path(), "at." + extension, kind.limit);
      // Zeros are no media: refused for their content, never for the size.
      ASSERT_NE(at, nullptr);
      EXPECT_NE(at->code(), UNErrorCodeAttachmentInvalidFileSize) << at->localizedDescription();
    }
  }
}

TEST(AttachmentTableTest, ReadmeExtensionsAreAllThePlatformSupports) {
  std::set<std::string> readme;
  auto kinds = readmeKinds();
  ASSERT_EQ(kinds.size(), 3u) << "the README's table of attachment kinds is not found";
  for (const auto& kind : kinds) {
    for (const auto& extension : kind.extensions)
      readme.insert("." + extension);
  }
  test_support::TemporaryFolder folder;
  auto refusal = refusalOf(folder.path(), "picture.unsupported", 10);
  ASSERT_NE(refusal, nullptr);
  // "...; supported are .jpg, .jpeg, ...."
  std::string text = refusal->localizedDescription();
  auto list = text.find("supported are ");
  ASSERT_NE(list, std::string::npos) << text;
  std::set<std::string> platform;
  std::istringstream names(text.substr(list + 14));
  std::string name;
  while (names >> name) {
    while (!name.empty() && (name.back() == ',' || name.back() == '.'))
      name.pop_back();
    platform.insert("." + name.substr(name.find('.') + 1));
  }
  EXPECT_EQ(readme, platform);
}

TEST(AttachmentTableTest, HelpGivesTheReadmeKinds) {
  std::string help;
  {
    FILE* pipe = ::popen((std::string(QB_NOTIFICATION_HOST) + " --help").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
      help.append(chunk, n);
    ASSERT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
  }
  auto kinds = readmeKinds();
  ASSERT_EQ(kinds.size(), 3u) << "the README's table of attachment kinds is not found";
  for (const auto& kind : kinds) {
    std::string extensions;
    for (const auto& extension : kind.extensions)
      extensions += (extensions.empty() ? "" : ", ") + extension;
    bool found = false;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  " + kind.name + " ", 0) == 0) {
        found = true;
        EXPECT_NE(line.find(" " + extensions + " "), std::string::npos) << line;
        EXPECT_NE(line.find("up to " + kind.limitText), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found) << "--help has no line for " << kind.name << ":\n" << help;
  }
}

}  // namespace
