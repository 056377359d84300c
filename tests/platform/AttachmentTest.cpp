// Attachment creation against real files: every supported type with a real
// header, and each way a file can be refused. Refusals are checked for their
// domain, code and a description that names the file and the reason.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content/AttachmentTypes.h"
#include "content/NSError.h"
#include "content/UNNotificationAttachment.h"
#include "content/URL.h"
#include "platform/Log.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMB = 1024 * 1024;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string padded(std::string header, std::size_t size = 2048) {
  if (header.size() < size)
    header.append(size - header.size(), '\0');
  return header;
}

std::string gif87Bytes() {
  return padded(std::string("GIF87a\x01\x00\x01\x00\x80\x00\x00", 13));
}
// An IFF FORM of the given form type with its first chunk.
std::string aiffBytes(const std::string& formType) {
  std::string first = formType == "AIFC" ? "FVER" + be32(4) + be32(0xA2805140)
                                         : "COMM" + be32(18) + std::string(18, '\0');
  return padded("FORM" + be32(2040) + formType + first);
}
std::string wavBytes() {
  return padded("RIFF" + le32(2040) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) + le32(44100) +
                le32(176400) + le16(4) + le16(16) + "data" + le32(2004));
}
std::string aviBytes() {
  return padded("RIFF" + le32(2040) + "AVI " + "LIST" + le32(200) + "hdrlavih" + le32(56));
}
std::string webpBytes() {
  return padded("RIFF" + le32(2040) + "WEBP" + "VP8 " + le32(2020));
}
// A bare MPEG audio frame: sync, version/layer/CRC byte, then bitrate and
// sample rate (128 kbit/s at 44.1 kHz for MPEG-1).
std::string mp3FrameBytes(char versionLayer, char bitrateByte = '\x90') {
  return padded(std::string("\xFF", 1) + versionLayer + bitrateByte + std::string("\x64", 1));
}
std::string isoMediaBytes(const std::string& brand) {
  return padded(be32(0x20) + "ftyp" + brand + be32(0) + brand + "isommp42");
}
std::string mpegProgramStreamBytes() {
  return padded(std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14));
}
std::string mpegVideoStreamBytes() {
  return padded(std::string("\x00\x00\x01\xB3\x14\x00\xF0\x13\xFF\xFF\xE0\x18", 12));
}
std::string bmpBytes() {
  return padded("BM" + le32(2048) + le32(0) + le32(54) + le32(40) + le32(1) + le32(1) + le16(1) +
                le16(24));
}
std::string xmlErrorPage() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
         "<Message>Access Denied</Message></Error>\n";
}

std::string describe(const std::shared_ptr<NSError>& error) {
  return error ? error->localizedDescription() : "(no error)";
}

// Collects what is logged in the framework's category while alive.
class UserNotificationsLog {
 public:
  struct Line {
    LogLevel level;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::vector<Line> lines;
    for (const auto& entry : capture_.entries("UserNotifications"))
      lines.push_back({entry.level, entry.message});
    return lines;
  }

 private:
  test_support::LogCapture capture_;
};

// How a case's file (or URL) comes to be.
enum class Make {
  kFile,        // `bytes` written to `name`
  kSparse,      // `bytes` written, then the file extended to `size` without writing
  kDirectory,   // a directory called `name`
  kFifo,        // a named pipe called `name`
  kNothing,     // nothing at `name`
  kWebURL,      // an http URL rather than a file
  kUnreadable,  // `bytes` written to `name`, then all permissions taken away
};

struct Case {
  const char* label;
  Make make;
  std::string name;  // relative to the case's folder; may hold a sub-folder
  std::string bytes;
  std::uint64_t size = 0;  // for kSparse
  // Accepted: the type and the sniffed MIME type.
  const char* uti = nullptr;
  const char* mime = nullptr;
  // Refused: the code and what the description must say besides the file.
  long code = 0;
  std::vector<std::string> mentions = {};
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label << " (\"" << c.name << "\")";
}

Case accept(const char* label,
            std::string name,
            std::string bytes,
            const char* uti,
            const char* mime) {
  return {label, Make::kFile, std::move(name), std::move(bytes), 0, uti, mime};
}
Case refuse(const char* label,
            std::string name,
            std::string bytes,
            long code,
            std::vector<std::string> mentions) {
  return {label,   Make::kFile, std::move(name),    std::move(bytes), 0, nullptr,
          nullptr, code,        std::move(mentions)};
}
Case special(const char* label,
             Make make,
             std::string name,
             long code,
             std::vector<std::string> mentions,
             std::string bytes = test_support::jpegBytes()) {
  return {label,   make, std::move(name),    std::move(bytes), 0, nullptr,
          nullptr, code, std::move(mentions)};
}
Case sparse(const char* label,
            std::string name,
            std::string header,
            std::uint64_t size,
            const char* uti,
            const char* mime) {
  return {label, Make::kSparse, std::move(name), std::move(header), size, uti, mime};
}
Case sparseRefused(const char* label,
                   std::string name,
                   std::string header,
                   std::uint64_t size,
                   std::vector<std::string> mentions) {
  return {label,
          Make::kSparse,
          std::move(name),
          std::move(header),
          size,
          nullptr,
          nullptr,
          UNErrorCodeAttachmentInvalidFileSize,
          std::move(mentions)};
}

std::vector<Case> cases() {
  using namespace test_support;
  constexpr long kType = UNErrorCodeAttachmentUnrecognizedType;
  constexpr long kURL = UNErrorCodeAttachmentInvalidURL;
  constexpr long kSize = UNErrorCodeAttachmentInvalidFileSize;
  return {
      // Every supported extension, with content of its own type.
      accept("Jpg", "photo.jpg", jpegBytes(), "public.jpeg", "image/jpeg"),
      accept("Jpeg", "photo.jpeg", jpegBytes(), "public.jpeg", "image/jpeg"),
      accept("Jpe", "photo.jpe", jpegBytes(), "public.jpeg", "image/jpeg"),
      accept("Png", "image.png", pngBytes(), "public.png", "image/png"),
      accept("Gif89a", "anim.gif", gifBytes(), "com.compuserve.gif", "image/gif"),
      accept("Gif87a", "old.gif", gif87Bytes(), "com.compuserve.gif", "image/gif"),
      accept("Aif", "sound.aif", aiffBytes("AIFF"), "public.aiff-audio", "audio/x-aiff"),
      accept("Aiff", "sound.aiff", aiffBytes("AIFF"), "public.aiff-audio", "audio/x-aiff"),
      accept("Aifc", "sound.aifc", aiffBytes("AIFC"), "public.aiff-audio", "audio/x-aiff"),
      accept("Wav", "sound.wav", wavBytes(), "com.microsoft.waveform-audio", "audio/x-wav"),
      accept("Wave", "sound.wave", wavBytes(), "com.microsoft.waveform-audio", "audio/x-wav"),
      accept("Mp3WithId3", "song.mp3", mp3Bytes(), "public.mp3", "audio/mpeg"),
      accept("Mp3Mpeg1Frame", "frame1.mp3", mp3FrameBytes('\xFB'), "public.mp3", "audio/mpeg"),
      accept("Mp3Mpeg1FrameCrc", "frame1c.mp3", mp3FrameBytes('\xFA'), "public.mp3", "audio/mpeg"),
      accept("Mp3Mpeg2Frame", "frame2.mp3", mp3FrameBytes('\xF3'), "public.mp3", "audio/mpeg"),
      accept("Mp3Mpeg2FrameCrc", "frame2c.mp3", mp3FrameBytes('\xF2'), "public.mp3", "audio/mpeg"),
      accept("M4a", "song.m4a", isoMediaBytes("M4A "), "public.mpeg-4-audio", "audio/mp4"),
      accept("M4aAudioBook", "book.m4a", isoMediaBytes("M4B "), "public.mpeg-4-audio", "audio/mp4"),
      accept("Mpg", "clip.mpg", mpegProgramStreamBytes(), "public.mpeg", "video/mpeg"),
      accept("Mpeg", "clip.mpeg", mpegProgramStreamBytes(), "public.mpeg", "video/mpeg"),
      accept("M2v", "clip.m2v", mpegVideoStreamBytes(), "public.mpeg-2-video", "video/mpeg"),
      accept("Mp4", "clip.mp4", mp4VideoBytes(), "public.mpeg-4", "video/mp4"),
      accept("M4v", "clip.m4v", isoMediaBytes("M4V "), "public.mpeg-4", "video/mp4"),
      accept("Avi", "clip.avi", aviBytes(), "public.avi", "video/x-msvideo"),
      // Extensions are compared without regard to case.
      accept("UpperCaseJpg", "PHOTO.JPG", jpegBytes(), "public.jpeg", "image/jpeg"),
      accept("MixedCaseMp4", "Clip.Mp4", mp4VideoBytes(), "public.mpeg-4", "video/mp4"),
      accept("UpperCaseMp3", "SONG.MP3", mp3Bytes(), "public.mp3", "audio/mpeg"),
      // Only the last extension counts, and a name needing percent-encoding
      // in its URL is found by its path.
      accept("LastExtensionCounts", "archive.tar.gif", gifBytes(), "com.compuserve.gif",
             "image/gif"),
      accept("NameWithSpaceAndPercent", "my photo 100%.jpg", jpegBytes(), "public.jpeg",
             "image/jpeg"),
      // Content of another type of the same kind is accepted; the type is
      // the one the name gives, the MIME type the one the content has.
      accept("PngNamedJpg", "photo.jpg", pngBytes(), "public.jpeg", "image/png"),
      accept("WavNamedMp3", "song.mp3", wavBytes(), "public.mp3", "audio/x-wav"),
      accept("AviNamedMp4", "clip.mp4", aviBytes(), "public.mpeg-4", "video/x-msvideo"),

      // Content of another kind than the name claims.
      refuse("HtmlNamedJpg", "photo.jpg", htmlPage(), kType, {"text/html", "not an image"}),
      refuse("XmlErrorNamedPng", "image.png", xmlErrorPage(), kType, {"text/xml", "not an image"}),
      refuse("JpegNamedMp3", "song.mp3", jpegBytes(), kType, {"image/jpeg", "not audio"}),
      refuse("Mp3NamedMp4", "clip.mp4", mp3Bytes(), kType, {"audio/mpeg", "not a video"}),
      refuse("M4aNamedMp4", "clip.mp4", isoMediaBytes("M4A "), kType, {"audio/mp4", "not a video"}),
      refuse("Mp4NamedM4a", "song.m4a", mp4VideoBytes(), kType, {"video/mp4", "not audio"}),
      refuse("WavNamedAvi", "clip.avi", wavBytes(), kType, {"audio/x-wav", "not a video"}),
      refuse("AviNamedWav", "sound.wav", aviBytes(), kType, {"video/x-msvideo", "not audio"}),
      refuse("GifNamedMpg", "clip.mpg", gifBytes(), kType, {"image/gif", "not a video"}),
      // Content that is no known format at all.
      refuse("TruncatedJpeg", "photo.jpg", std::string("\xFF\xD8", 2), kType,
             {"not a recognised format", "JPEG, PNG or GIF"}),
      refuse("Mp3FrameWithReservedBitrate", "song.mp3", mp3FrameBytes('\xFB', '\xF0'), kType,
             {"not a recognised format"}),
      refuse("ZerosNamedAvi", "clip.avi", std::string(4096, '\0'), kType,
             {"not a recognised format"}),
      // Names that give no supported type.
      refuse("UnknownExtension", "photo.bmp", bmpBytes(), kType, {"\".bmp\"", ".jpg", ".mp4"}),
      refuse("UnknownExtensionWebp", "photo.webp", webpBytes(), kType, {"\".webp\""}),
      refuse("NoExtension", "photo", jpegBytes(), kType, {"no extension"}),
      refuse("NameEndingInDot", "photo.", jpegBytes(), kType, {"no extension"}),
      refuse("DotOnlyInFolderName", "photos.jpg/picture", jpegBytes(), kType, {"no extension"}),
      refuse("ExtensionAsPrefix", "photo.jpgx", jpegBytes(), kType, {"\".jpgx\""}),
      // Sizes: nothing, and one byte over each kind's limit; at the limit is fine.
      refuse("EmptyFile", "empty.jpg", "", kSize, {"empty"}),
      sparse("ImageAtLimit", "big.jpg", jpegBytes(), 10 * kMB, "public.jpeg", "image/jpeg"),
      sparseRefused("ImageOverLimit", "huge.jpg", jpegBytes(), 10 * kMB + 1,
                    {"10485761 bytes", "10 MB", "images"}),
      sparseRefused("PngOverLimit", "huge.png", pngBytes(), 10 * kMB + 1, {"10 MB"}),
      sparse("AudioAtLimit", "long.mp3", mp3Bytes(), 5 * kMB, "public.mp3", "audio/mpeg"),
      sparseRefused("AudioOverLimit", "long.mp3", mp3Bytes(), 5 * kMB + 1,
                    {"5242881 bytes", "5 MB", "audio"}),
      sparseRefused("WavOverLimit", "long.wav", wavBytes(), 5 * kMB + 1, {"5 MB"}),
      sparse("VideoAtLimit", "long.mp4", mp4VideoBytes(), 50 * kMB, "public.mpeg-4", "video/mp4"),
      sparseRefused("VideoOverLimit", "long.mp4", mp4VideoBytes(), 50 * kMB + 1,
                    {"52428801 bytes", "50 MB", "video"}),
      // A video-sized image: the limit is the claimed kind's.
      sparseRefused("ImageOverImageLimitUnderVideoLimit", "poster.gif", gifBytes(), 20 * kMB,
                    {"10 MB"}),
      // What is not a readable regular file.
      special("Directory", Make::kDirectory, "folder.jpg", kURL, {"directory"}),
      special("Fifo", Make::kFifo, "pipe.jpg", kURL, {"FIFO"}),
      special("MissingFile", Make::kNothing, "missing.jpg", kURL, {"no file"}),
      special("MissingFolder", Make::kNothing, "gone/missing.jpg", kURL, {"no file"}),
      special("WebURL", Make::kWebURL, "photo.jpg", kURL, {"not a file URL", "\"http\""}),
      special("UnreadableFile", Make::kUnreadable, "locked.jpg", kURL, {"cannot be read"}),
  };
}

void runAsNobodyInChild(const std::string& testFilter);

class AttachmentCaseTest : public testing::TestWithParam<Case> {};

TEST_P(AttachmentCaseTest, JudgesTheFile) {
  const Case& c = GetParam();
  if (c.make == Make::kUnreadable && ::geteuid() == 0) {
    // Root reads every file; the check is made by an unprivileged child.
    runAsNobodyInChild("AttachmentCases/AttachmentCaseTest.JudgesTheFile/" + std::string(c.label));
    return;
  }

  test_support::TemporaryFolder folder;
  fs::path path = folder.path() / c.name;
  if (c.make != Make::kNothing)
    fs::create_directories(path.parent_path());
  switch (c.make) {
    case Make::kFile:
    case Make::kUnreadable:
    case Make::kSparse:
      folder.write(c.name, c.bytes);
      if (c.make == Make::kSparse)
        fs::resize_file(path, c.size);  // extends with a hole: no bytes written
      if (c.make == Make::kUnreadable)
        fs::permissions(path, fs::perms::none);
      break;
    case Make::kDirectory:
      fs::create_directory(path);
      break;
    case Make::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
      break;
    case Make::kNothing:
    case Make::kWebURL:
      break;
  }
  URL url = c.make == Make::kWebURL ? *URL::fromString("http://127.0.0.1:9/media/" + c.name)
                                    : URL::fileURLWithPath(path.string());
  std::string bytesBefore =
      c.make == Make::kFile || c.make == Make::kSparse ? test_support::readFile(path) : "";

  UserNotificationsLog log;
  std::shared_ptr<NSError> error;
  auto attachment =
      UNNotificationAttachment::attachmentWithIdentifier("media-1", url, std::nullopt, &error);
  std::vector<UserNotificationsLog::Line> lines = log.lines();

  if (c.uti) {
    ASSERT_NE(attachment, nullptr) << describe(error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(attachment->identifier(), "media-1");
    EXPECT_EQ(attachment->url(), url);
    EXPECT_EQ(attachment->type(), c.uti);
    EXPECT_EQ(attachment->mimeType(), c.mime);
    EXPECT_EQ(attachment->size(), fs::file_size(path));
    // The file stays where it is, as it was.
    EXPECT_EQ(test_support::readFile(path), bytesBefore);
    for (const auto& line : lines)
      EXPECT_NE(line.level, LogLevel::kError) << line.message;
    return;
  }

  EXPECT_EQ(attachment, nullptr) << "accepted as " << attachment->type() << " / "
                                 << attachment->mimeType();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), UNErrorDomain);
  EXPECT_EQ(error->code(), c.code) << error->localizedDescription();
  const std::string& description = error->localizedDescription();
  std::string where = c.make == Make::kWebURL ? url.absoluteString() : path.string();
  EXPECT_NE(description.find(where), std::string::npos) << description;
  for (const auto& mention : c.mentions)
    EXPECT_NE(description.find(mention), std::string::npos)
        << "\"" << mention << "\" not in: " << description;
  // The refusal is logged once, as an error, in words a developer can act on.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_EQ(lines[0].message, description);
}

INSTANTIATE_TEST_SUITE_P(AttachmentCases,
                         AttachmentCaseTest,
                         testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label);
                         });

TEST(AttachmentTest, RefusesWithoutAnErrorPointer) {
  test_support::TemporaryFolder folder;
  auto path = folder.write("page.jpg", test_support::htmlPage());
  UserNotificationsLog log;
  EXPECT_EQ(UNNotificationAttachment::attachmentWithIdentifier(
                "a", URL::fileURLWithPath(path.string()), std::nullopt, nullptr),
            nullptr);
  EXPECT_EQ(log.lines().size(), 1u);  // still logged
}

TEST(AttachmentTest, OptionsDoNotChangeTheVerdict) {
  test_support::TemporaryFolder folder;
  auto jpeg = folder.write("photo.jpg", test_support::jpegBytes());
  auto page = folder.write("page.jpg", test_support::htmlPage());
  UserInfoDictionary options{{"UNNotificationAttachmentOptionsTypeHintKey", "public.png"}};
  std::shared_ptr<NSError> error;
  auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
      "a", URL::fileURLWithPath(jpeg.string()), options, &error);
  ASSERT_NE(attachment, nullptr) << describe(error);
  EXPECT_EQ(attachment->type(), "public.jpeg");
  EXPECT_EQ(UNNotificationAttachment::attachmentWithIdentifier(
                "b", URL::fileURLWithPath(page.string()), options, &error),
            nullptr);
}

// The loaded database is our small one, not libmagic's: that one knows
// these files, and would call a BMP or WebP an image.
TEST(AttachmentTest, ContentIsJudgedByOurDatabaseOnly) {
  test_support::TemporaryFolder folder;
  std::string elf = test_support::readFile("/proc/self/exe").substr(0, 64 * 1024);
  ASSERT_EQ(elf.substr(0, 4),
            "\x7F"
            "ELF");
  struct Sample {
    const char* name;
    std::string bytes;
  };
  const Sample samples[] = {
      {"notes.jpg", "Just some plain text, not a picture at all.\n"},
      {"program.mp4", elf},
      {"bitmap.png", bmpBytes()},
      {"picture.gif", webpBytes()},
  };
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    auto path = folder.write(sample.name, sample.bytes);
    std::shared_ptr<NSError> error;
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "x", URL::fileURLWithPath(path.string()), std::nullopt, &error);
    EXPECT_EQ(attachment, nullptr) << attachment->mimeType();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), UNErrorCodeAttachmentUnrecognizedType);
    const std::string& description = error->localizedDescription();
    EXPECT_NE(description.find("not a recognised format"), std::string::npos) << description;
    for (const char* foreign : {"text/plain", "executable", "sharedlib", "bmp", "webp"})
      EXPECT_EQ(description.find(foreign), std::string::npos) << description;
  }
}

// libmagic handles are not safe for concurrent use; creation must be.
TEST(AttachmentTest, CreatesFromManyThreadsAtOnce) {
  test_support::TemporaryFolder folder;
  struct Sample {
    fs::path path;
    const char* mime;
  };
  const std::vector<Sample> samples = {
      {folder.write("a.jpg", test_support::jpegBytes()), "image/jpeg"},
      {folder.write("b.png", test_support::pngBytes()), "image/png"},
      {folder.write("c.mp3", test_support::mp3Bytes()), "audio/mpeg"},
      {folder.write("d.m4a", isoMediaBytes("M4A ")), "audio/mp4"},
      {folder.write("e.mp4", test_support::mp4VideoBytes()), "video/mp4"},
      {folder.write("f.avi", aviBytes()), "video/x-msvideo"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const Sample& sample = samples[(t + i) % samples.size()];
        auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
            "t", URL::fileURLWithPath(sample.path.string()), std::nullopt, nullptr);
        if (!attachment || attachment->mimeType() != sample.mime)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- Runs in a child process ------------------------------------------------
// The database is loaded once per process, so where it is looked for and what
// happens when it cannot be loaded are seen in a fresh process: a copy of this
// executable in a folder of its own, with a database of the test's making
// beside it (or none). Each test below re-runs itself there, where
// QB_ATTACHMENT_SAMPLES names the folder, and makes its checks in the child.

struct ChildResult {
  int status = -1;
  std::string output;
};

ChildResult runChild(const fs::path& executable,
                     const std::string& filter,
                     const std::vector<std::string>& environment,
                     std::optional<uid_t> user = std::nullopt) {
  std::vector<std::string> args = {executable.string(), "--gtest_filter=" + filter};
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (auto& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0))
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

// This executable, copied into `folder`.
fs::path copyOfThisExecutable(const fs::path& folder) {
  fs::path copy = folder / "platform_tests_copy";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

void expectChildPassed(const ChildResult& child) {
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
  // A filter that matched nothing would pass too.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

void runAsNobodyInChild(const std::string& testFilter) {
  constexpr uid_t kNobody = 65534;
  test_support::TemporaryFolder folder;
  fs::permissions(folder.path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::path executable = copyOfThisExecutable(folder.path());
  fs::path tmp = folder.path() / "tmp";
  fs::create_directory(tmp);
  ASSERT_EQ(::chown(tmp.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  expectChildPassed(runChild(executable, testFilter, {"TMPDIR=" + tmp.string()}, kNobody));
}

const char* samplesFolder() {
  return std::getenv("QB_ATTACHMENT_SAMPLES");
}

std::shared_ptr<UNNotificationAttachment> attachSample(const char* name,
                                                       std::shared_ptr<NSError>* error) {
  fs::path path = fs::path(samplesFolder()) / name;
  return UNNotificationAttachment::attachmentWithIdentifier(
      "child", URL::fileURLWithPath(path.string()), std::nullopt, error);
}

// The checks made in the child process.
void expectTheDatabaseBesideTheExecutable() {
  std::shared_ptr<NSError> error;
  // The database beside the executable knows JPEG, by a MIME type of its own,
  // and nothing else.
  auto jpeg = attachSample("photo.jpg", &error);
  ASSERT_NE(jpeg, nullptr) << describe(error);
  EXPECT_EQ(jpeg->mimeType(), "image/x-test-jpeg");
  EXPECT_EQ(attachSample("image.png", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->localizedDescription().find("not a recognised format"), std::string::npos)
      << error->localizedDescription();
}

void expectEveryFileRefused() {
  for (const char* name : {"photo.jpg", "image.png", "photo.jpg"}) {
    std::shared_ptr<NSError> error;
    EXPECT_EQ(attachSample(name, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), UNErrorDomain);
    EXPECT_EQ(error->code(), UNErrorCodeAttachmentUnrecognizedType);
    const std::string& description = error->localizedDescription();
    EXPECT_NE(description.find((fs::path(samplesFolder()) / "media.magic").string()),
              std::string::npos)
        << description;
    EXPECT_NE(description.find("could not be loaded"), std::string::npos) << description;
  }
}

class AttachmentDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    if (samplesFolder())
      return;  // the child: the parent made the folder
    executable_ = copyOfThisExecutable(folder_.path());
    folder_.write("photo.jpg", test_support::jpegBytes());
    folder_.write("image.png", test_support::pngBytes());
  }
  // Runs the current test again in a child process of the copy.
  ChildResult runInChild() {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    return runChild(executable_, std::string(test->test_suite_name()) + "." + test->name(),
                    {"QB_ATTACHMENT_SAMPLES=" + folder_.path().string()});
  }
  test_support::TemporaryFolder folder_;
  fs::path executable_;
};

TEST_F(AttachmentDatabaseTest, DatabaseBesideTheExecutableIsPreferred) {
  if (samplesFolder())
    return expectTheDatabaseBesideTheExecutable();
  folder_.write("media.magic", "0\tstring\t\\xff\\xd8\\xff\tJPEG\n!:mime\timage/x-test-jpeg\n");
  expectChildPassed(runInChild());
}

TEST_F(AttachmentDatabaseTest, UnloadableDatabaseRefusesEveryFile) {
  if (samplesFolder())
    return expectEveryFileRefused();
  folder_.write("media.magic", "this is not\na magic database\n");
  expectChildPassed(runInChild());
}

TEST_F(AttachmentDatabaseTest, DatabaseThatIsAFolderRefusesEveryFile) {
  if (samplesFolder())
    return expectEveryFileRefused();
  fs::create_directory(folder_.path() / "media.magic");
  expectChildPassed(runInChild());
}

// The one table of attachment types against what attachment creation makes
// of each extension with content of the row's type, and against the media
// types the sniffer's database can name: a type the database names and the
// table lacks would be a file the preview and the inbox cannot show.
TEST(AttachmentTypes, EveryRowIsWhatCreationMakesOfItsExtension) {
  using namespace test_support;
  const std::map<std::string_view, std::string> sample{
      {"image/jpeg", jpegBytes()},
      {"image/png", pngBytes()},
      {"image/gif", gifBytes()},
      {"audio/x-aiff", aiffBytes("AIFF")},
      {"audio/x-wav", wavBytes()},
      {"audio/mpeg", mp3Bytes()},
      {"audio/mp4", isoMediaBytes("M4A ")},
      {"video/mpeg", mpegProgramStreamBytes()},
      {"video/mp4", mp4VideoBytes()},
      {"video/x-msvideo", aviBytes()},
  };
  TemporaryFolder folder;
  for (const AttachmentType& type : kAttachmentTypes) {
    SCOPED_TRACE(std::string(type.extension));
    ASSERT_TRUE(sample.count(type.mimeType)) << type.mimeType;
    std::string name = "file." + std::string(type.extension);
    folder.write(name, sample.at(type.mimeType));
    std::shared_ptr<NSError> error;
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "a", URL::fileURLWithPath((folder.path() / name).string()), std::nullopt, &error);
    ASSERT_TRUE(attachment) << describe(error);
    EXPECT_EQ(attachment->type(), type.uti);
    EXPECT_EQ(attachment->mimeType(), type.mimeType);
    std::string upper(type.extension);
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(attachmentTypeForExtension(upper), &type);
  }
  std::ifstream database(QB_MEDIA_MAGIC);
  ASSERT_TRUE(database) << QB_MEDIA_MAGIC;
  std::set<std::string> named;
  for (std::string line; std::getline(database, line);) {
    std::istringstream fields(line);
    std::string key, mimeType;
    if (fields >> key >> mimeType && key == "!:mime" &&
        (mimeType.rfind("image/", 0) == 0 || mimeType.rfind("audio/", 0) == 0 ||
         mimeType.rfind("video/", 0) == 0))
      named.insert(mimeType);
  }
  EXPECT_EQ(named.size(), sample.size());
  for (const auto& mimeType : named)
    EXPECT_TRUE(attachmentTypeForMimeType(mimeType)) << mimeType;
}

}  // namespace
