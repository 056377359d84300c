// Folders read and trees removed against the real file system, under a
// temporary folder of the test's own; and a folder opened on one thread
// while another thread touches a descriptor number it has closed, as
// libevent's HTTP server does.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "posix/Directory.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file) {
  std::ofstream(file) << "x";
}

TEST(Directory, ListsEveryEntryButTheDotsWithItsInode) {
  test_support::TemporaryFolder tmp;
  write(tmp.path() / "a.jpg");
  fs::create_directory(tmp.path() / "folder");
  fs::create_symlink("a.jpg", tmp.path() / "link");

  auto directory = posix::Directory::open(tmp.path().string());
  ASSERT_TRUE(directory);
  std::set<std::pair<std::string, ino_t>> listed;
  while (auto entry = directory->next())
    listed.emplace(entry->name, entry->inode);

  std::set<std::pair<std::string, ino_t>> expected;
  for (const char* name : {"a.jpg", "folder", "link"}) {
    struct stat info;
    ASSERT_EQ(::lstat((tmp.path() / name).c_str(), &info), 0);
    expected.emplace(name, info.st_ino);
  }
  EXPECT_EQ(listed, expected);
}

TEST(Directory, IsNotOpenedThroughALinkWhenAskedNotTo) {
  test_support::TemporaryFolder tmp;
  fs::create_directory(tmp.path() / "folder");
  fs::create_directory_symlink("folder", tmp.path() / "link");
  const std::string link = (tmp.path() / "link").string();

  EXPECT_TRUE(posix::Directory::open(link));
  errno = 0;
  EXPECT_FALSE(posix::Directory::open(link, /*noFollow=*/true));
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  errno = 0;
  EXPECT_FALSE(posix::Directory::open((tmp.path() / "missing").string()));
  EXPECT_EQ(errno, ENOENT);
}

struct TreeCase {
  const char* name;
  // Makes what is at `path`; `outside` is a folder beside it that must stay.
  std::function<void(const fs::path& path, const fs::path& outside)> make;
};

class RemoveTree : public testing::TestWithParam<TreeCase> {};

TEST_P(RemoveTree, LeavesNothingOfItAndNothingElseGoes) {
  test_support::TemporaryFolder tmp;
  const fs::path path = tmp.path() / "tree";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directory(outside);
  write(outside / "kept.jpg");
  GetParam().make(path, outside);

  EXPECT_TRUE(posix::removeTree(path.string())) << std::strerror(errno);
  std::error_code ignored;
  EXPECT_FALSE(fs::exists(fs::symlink_status(path, ignored)));
  EXPECT_TRUE(fs::exists(outside / "kept.jpg"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes,
    RemoveTree,
    testing::Values(TreeCase{"NothingThere", [](const fs::path&, const fs::path&) {}},
                    TreeCase{"AFile", [](const fs::path& path, const fs::path&) { write(path); }},
                    TreeCase{"AnEmptyFolder", [](const fs::path& path,
                                                 const fs::path&) { fs::create_directory(path); }},
                    TreeCase{"FoldersInFolders",
                             [](const fs::path& path, const fs::path&) {
                               fs::create_directories(path / "a" / "b" / "c");
                               write(path / "top.jpg");
                               write(path / "a" / "b" / "deep.png");
                               fs::create_directory(path / "a" / "empty");
                             }},
                    TreeCase{"ALinkToAFolderOutside",
                             [](const fs::path& path, const fs::path& outside) {
                               fs::create_directory_symlink(outside, path);
                             }},
                    TreeCase{"AFolderHoldingLinksOut",
                             [](const fs::path& path, const fs::path& outside) {
                               fs::create_directory(path);
                               fs::create_directory_symlink(outside, path / "folder");
                               fs::create_symlink(outside / "kept.jpg", path / "file");
                             }}),
    [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// The thread sanitizer fails inside its own report when a descriptor it
// never saw made is closed while another thread's touch of the same number,
// after that thread closed it, is the last it knows of: the touch here is
// the one libevent's HTTP server makes, taking a closed socket out of epoll.
// Nothing orders the two threads' steps for the sanitizer (relaxed flags).
TEST(Directory, ClosesCleanlyWhereAnotherThreadTouchedTheNumberAfterClosingIt) {
  test_support::TemporaryFolder tmp;
  std::atomic<int> closedNumber{-1};
  std::atomic<bool> done{false};
  std::thread other([&] {
    int poll = ::epoll_create1(EPOLL_CLOEXEC);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    epoll_event event{};
    event.events = EPOLLIN;
    ::epoll_ctl(poll, EPOLL_CTL_ADD, socket, &event);
    ::close(socket);
    ::epoll_ctl(poll, EPOLL_CTL_DEL, socket, &event);  // EBADF: stale
    closedNumber.store(socket, std::memory_order_relaxed);
    while (!done.load(std::memory_order_relaxed))
      std::this_thread::yield();
    ::close(poll);
  });
  while (closedNumber.load(std::memory_order_relaxed) < 0)
    std::this_thread::yield();
  {
    auto directory = posix::Directory::open(tmp.path().string());
    ASSERT_TRUE(directory);
    // The lowest free number: the one the other thread closed.
    EXPECT_EQ(directory->fd(), closedNumber.load(std::memory_order_relaxed));
  }
  done.store(true, std::memory_order_relaxed);
  other.join();
}

}  // namespace
