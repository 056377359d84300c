// Test helper: an HTTP/2 client that misbehaves on purpose. Frames go out on
// a plain loopback socket exactly as given (header blocks made by nghttp2's
// HPACK deflater, frame headers written here), so that it can do what a
// well-behaved client library refuses to: open more streams than advertised,
// reset at once, never read, send frames that break the protocol. What comes
// back is read only when asked, without waiting, and counted by frame type.
// One thread per connection.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace abuse {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

enum FrameFlags : std::uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
};

// A frame: its 9-byte header and `payload`.
std::string frame(std::uint8_t type,
                  std::uint8_t flags,
                  std::uint32_t stream,
                  const std::string& payload);
// A SETTINGS payload from (id, value) pairs.
std::string settingsPayload(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries);
std::string be32(std::uint32_t value);

// The client connection preface, as a well-behaved client starts.
extern const std::string kPreface;

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; `receiveBuffer` > 0 shrinks the socket's
  // receive buffer (for a client that never reads). Writes give up after
  // `sendTimeoutSeconds` of the peer taking nothing.
  explicit RawConnection(int port, int receiveBuffer = 0, int sendTimeoutSeconds = 10);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connectedFd() const { return fd_; }
  // Writes everything; false when the peer closed or took nothing in time.
  bool send(const std::string& bytes);
  // The preface and an empty SETTINGS frame, or one with `settings`.
  bool start(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
  // An HPACK header block for `headers`, from this connection's deflater.
  std::string headerBlock(const Headers& headers);
  // Reads what has arrived, without waiting; false once the peer closed.
  bool drain();
  // Reads until the peer closed or `seconds` passed; false when still open.
  bool waitForClose(int seconds);
  // Reads until the peer closed or sent a frame of `type`, or `seconds`
  // passed; true when closed.
  bool waitForCloseOr(std::uint8_t type, int seconds);

  int framesOf(std::uint8_t type) const { return counts_[type]; }
  bool closed() const { return closed_; }

 private:
  void count();

  int fd_ = -1;
  bool closed_ = false;
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string input_;
  int counts_[256] = {};
};

}  // namespace abuse
