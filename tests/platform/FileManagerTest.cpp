#include "platform/NSFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
