// An open file descriptor with one owner: closed once, when its owner goes
// (or on `reset`), never twice. Move-only. Like the descriptor itself, one
// owner touches it at a time.
#pragma once

#include <string_view>

namespace posix {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes `fd` over (-1 for none).
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd` over.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe: `read` and `write` ends, both close-on-exec. False with errno set
// when the system has none to give.
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};
bool makePipe(Pipe* pipe);

// Writes all of `bytes` to `fd`, through interrupted and partial writes.
// False with errno set when the descriptor takes no more (a reader gone, a
// full disk); on a non-blocking descriptor, also when it would block.
bool writeAll(int fd, std::string_view bytes);

}  // namespace posix
