// notification-host end to end: the attachment store, where it is by
// default, a store on another file system than TMPDIR, and the mode of what it
// keeps.
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace host_test;
using test_support::LoopbackServer;
using test_support::readFile;

// Calls host() and not deliver(), because deliver() adds --store and the default would not be
// used. XDG_DATA_HOME points into the case's folder, which keeps the run out of the user's own
// data.
TEST_F(HostTest, AttachmentsLandInTheDataHomeStoreByDefault) {
  LoopbackServer server;
  serve(server, "/a.gif", test_support::gifBytes(), "image/gif");
  server.start();
  // Not created here, so the host has to make the whole path down to the attachments folder.
  fs::path dataHome = work().path() / "data";
  fs::path file = work().write("payload.json", payloadNaming(server.url("/a.gif"), "gif").dump());

  HostRun run = host({"--json", file.string()}, "", {{"XDG_DATA_HOME", dataHome.string()}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u);
  fs::path kept = pathOfFileURL(report["attachments"][0]["url"]);
  EXPECT_EQ(kept.parent_path(), dataHome / "notification-host" / "attachments");
  EXPECT_EQ(readFile(kept), test_support::gifBytes());
}

// A new folder under /dev/shm when that is another file system than
// `here`'s; nullopt when it is not, or none can be made. The caller removes it.
std::optional<fs::path> tmpOnAnotherFileSystem(const fs::path& here) {
  // Equal device numbers mean one file system, where a file can simply be renamed into the store.
  // Across two, rename fails with EXDEV, and that is the situation the callers need.
  struct stat shm, local;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(here.c_str(), &local) != 0 ||
      shm.st_dev == local.st_dev)
    return std::nullopt;
  std::string pattern = "/dev/shm/qb-host-test-XXXXXX";
  // mkdtemp replaces the X's in the string's own buffer, so `pattern` holds the real name
  // afterwards.
  if (!::mkdtemp(pattern.data()))
    return std::nullopt;
  return fs::path(pattern);
}

// The TMPDIR here is not the fixture's, so TearDown does not look into it; the test lists what was
// left there itself.
TEST_F(HostTest, AttachmentIsCopiedWhenTheStoreIsOnAnotherFileSystem) {
  auto made = tmpOnAnotherFileSystem(work().path());
  if (!made)
    GTEST_SKIP() << "no second file system at /dev/shm";
  fs::path otherTmp = *made;
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  server.start();
  fs::path file = work().write("payload.json", payloadNaming(server.url("/a.jpg")).dump());

  HostRun run = runHost({"--json", "--store", store().string(), file.string()},
                        {{"TMPDIR", otherTmp.string()}});
  // Listed before the folder is removed, and removed before the first ASSERT, which would return
  // from the test and leave the folder in /dev/shm.
  auto left = entriesOf(otherTmp);
  fs::remove_all(otherTmp);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << run.out;
  EXPECT_EQ(readFile(pathOfFileURL(report["attachments"][0]["url"])), test_support::jpegBytes());
  EXPECT_TRUE(left.empty()) << joinedLines(left);
}

// The mask drops the file type bits: a regular file's 0100644 becomes 0644. When stat fails, the
// zeroed struct gives 0, so a comparison with 0644 fails as well.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(HostTest, KeptAttachmentHasMode0644WhateverTheUmaskAndItsFolder) {
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  server.start();
  // The extension's download is a 0600 file in its 0700 folder; a umask that
  // allows nothing to others changes nothing either.
  mode_t previous = ::umask(077);
  // The umask is inherited through fork and exec, so it applies to the host: a file created there
  // with 0666 would end up as 0600. It belongs to the whole test process, hence it is put back
  // before an ASSERT can return.
  HostRun run = deliver(payloadNaming(server.url("/a.jpg")));
  ::umask(previous);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << fallbackReason(report);
  EXPECT_EQ(modeOf(pathOfFileURL(report["attachments"][0]["url"])), 0644u);
}

// A copy creates a new file in the store, with a mode of its own, where a rename would keep the
// download's; so the mode is checked on this path too, under the same strict umask.
TEST_F(HostTest, AttachmentCopiedFromAnotherFileSystemHasTheSameMode) {
  auto made = tmpOnAnotherFileSystem(work().path());
  if (!made)
    GTEST_SKIP() << "no second file system at /dev/shm";
  fs::path otherTmp = *made;
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  server.start();
  fs::path file = work().write("payload.json", payloadNaming(server.url("/a.jpg")).dump());
  mode_t previous = ::umask(077);
  HostRun run = runHost({"--json", "--store", store().string(), file.string()},
                        {{"TMPDIR", otherTmp.string()}});
  ::umask(previous);
  fs::remove_all(otherTmp);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << run.out;
  EXPECT_EQ(modeOf(pathOfFileURL(report["attachments"][0]["url"])), 0644u);
}

}  // namespace
