#include "tests/server/abuse/RawHttp2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace abuse {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string be32(std::uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string frame(std::uint8_t type,
                  std::uint8_t flags,
                  std::uint32_t stream,
                  const std::string& payload) {
  std::size_t length = payload.size();
  std::string out = {char(length >> 16), char(length >> 8), char(length), char(type), char(flags)};
  out += be32(stream & 0x7fffffff);
  return out + payload;
}

std::string settingsPayload(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string out;
  for (auto [id, value] : entries)
    out += std::string{char(id >> 8), char(id)} + be32(value);
  return out;
}

RawConnection::RawConnection(int port, int receiveBuffer, int sendTimeoutSeconds) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::runtime_error("socket failed");
  if (receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval timeout{sendTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  nghttp2_hd_deflate_new(&deflater_, 4096);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0)
    ::close(fd_);
  nghttp2_hd_deflate_del(deflater_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && fd_ >= 0) {
    ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    done += std::size_t(sent);
  }
  return fd_ >= 0;
}

bool RawConnection::start(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  return send(kPreface + frame(kSettings, 0, 0, settingsPayload(settings)));
}

std::string RawConnection::headerBlock(const Headers& headers) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : headers)
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
  ssize_t length = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()),
                                         out.size(), nv.data(), nv.size());
  if (length < 0)
    throw std::runtime_error("HPACK deflate failed");
  out.resize(std::size_t(length));
  return out;
}

bool RawConnection::drain() {
  char buffer[65536];
  while (!closed_) {
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      input_.append(buffer, std::size_t(got));
      count();
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    if (got < 0 && errno == EINTR)
      continue;
    closed_ = true;
  }
  return !closed_;
}

bool RawConnection::waitForClose(int seconds) {
  return waitForCloseOr(0xff, seconds);
}

bool RawConnection::waitForCloseOr(std::uint8_t type, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (drain() && counts_[type] == 0 && std::chrono::steady_clock::now() < until) {
    pollfd one{fd_, POLLIN, 0};
    ::poll(&one, 1, 50);
  }
  return closed_;
}

void RawConnection::count() {
  while (input_.size() >= 9) {
    std::size_t length = (std::size_t(std::uint8_t(input_[0])) << 16) |
                         (std::size_t(std::uint8_t(input_[1])) << 8) | std::uint8_t(input_[2]);
    if (input_.size() < 9 + length)
      return;
    ++counts_[std::uint8_t(input_[3])];
    input_.erase(0, 9 + length);
  }
}

}  // namespace abuse
