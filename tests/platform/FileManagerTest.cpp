#include "platform/NSFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using test_support::readFile;
using test_support::TemporaryFolder;

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST(FileManagerMove, MovesTheSameFileWithoutCopying) {
  TemporaryFolder folder;
  auto source = folder.write("f.tmp", "bytes");
  ino_t before = inodeOf(source);
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(NSFileManager::defaultManager()->moveItemAtURL(
      URL::fileURLWithPath(source.string()), URL::fileURLWithPath(source.string() + ".jpg"),
      &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(inodeOf(source.string() + ".jpg"), before);
}

TEST(FileManagerMove, RefusesToReplaceAnExistingItem) {
  TemporaryFolder folder;
  auto source = folder.write("f.tmp", "new");
  auto destination = folder.write("f.tmp.jpg", "old");
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(NSFileManager::defaultManager()->moveItemAtURL(
      URL::fileURLWithPath(source.string()), URL::fileURLWithPath(destination.string()), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), NSFileWriteFileExistsError);
  EXPECT_EQ(readFile(source), "new");
  EXPECT_EQ(readFile(destination), "old");
}

TEST(FileManagerMove, FailsForAMissingSourceOrANonFileURL) {
  TemporaryFolder folder;
  auto manager = NSFileManager::defaultManager();
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(manager->moveItemAtURL(URL::fileURLWithPath((folder.path() / "none").string()),
                                      URL::fileURLWithPath((folder.path() / "x").string()),
                                      &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), NSFileNoSuchFileError);
  auto source = folder.write("f", "x");
  EXPECT_FALSE(manager->moveItemAtURL(URL::fileURLWithPath(source.string()),
                                      *URL::fromString("http://127.0.0.1/x"), nullptr));
  EXPECT_TRUE(std::filesystem::exists(source));
}

// Moves the file manager refuses, leaving the source where it was and
// creating nothing: a NUL byte in either path would make the system's calls
// act on a shortened name (".tmp.jp\0g" would stage at ".tmp.jp").
struct RefusedMove {
  const char* name;
  std::string sourceName;       // created with content "bytes" unless it holds a NUL
  std::string destinationName;  // relative to the folder
  long code;
};

void PrintTo(const RefusedMove& c, std::ostream* out) {
  *out << c.name;
}

class FileManagerRefusal : public ::testing::TestWithParam<RefusedMove> {};

TEST_P(FileManagerRefusal, LeavesTheFolderAsItWas) {
  const RefusedMove& c = GetParam();
  TemporaryFolder folder;
  auto kept = folder.write("f.tmp", "bytes");
  std::string source = (folder.path() / c.sourceName).string();
  std::string destination = (folder.path() / c.destinationName).string();
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(NSFileManager::defaultManager()->moveItemAtURL(
      URL::fileURLWithPath(source), URL::fileURLWithPath(destination), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(error->code(), c.code) << error->localizedDescription();
  EXPECT_EQ(readFile(kept), "bytes");
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"f.tmp"});
}

INSTANTIATE_TEST_SUITE_P(
    Moves,
    FileManagerRefusal,
    ::testing::Values(RefusedMove{"NulInTheDestination", "f.tmp", std::string("f.tmp.jp\0g", 10),
                                  NSFileWriteInvalidFileNameError},
                      RefusedMove{"NulAtTheDestinationsEnd", "f.tmp",
                                  std::string("f.tmp.jpg\0", 10), NSFileWriteInvalidFileNameError},
                      RefusedMove{"NulInTheSource", std::string("f.tmp\0.old", 10), "g.jpg",
                                  NSFileWriteInvalidFileNameError},
                      RefusedMove{"MissingSource", "none", "g.jpg", NSFileNoSuchFileError}),
    [](const ::testing::TestParamInfo<RefusedMove>& info) { return std::string(info.param.name); });

}  // namespace
