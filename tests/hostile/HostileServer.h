// A server on loopback that misbehaves at the level of the connection: a raw
// socket per client, each served on a thread of its own by a behaviour that
// may stay silent, trickle, never end, or lie about its length. It counts the
// body bytes it has sent and notices when its clients go away. stop() (or
// destruction) closes every connection and joins every thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class HostileServer {
 public:
  // One client's connection, for the behaviour to write to.
  class Connection {
   public:
    Connection(int fd, HostileServer& server) : fd_(fd), server_(server) {}

    // The request's head (up to the blank line); empty when the client sent
    // none before going away or the server stopping.
    std::string readRequestHead() {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (!waitFor(POLLIN, std::chrono::milliseconds(50))) {
          if (stopping() || gone_)
            return {};
          continue;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
          return {};
        head.append(buffer, static_cast<std::size_t>(n));
      }
      return head;
    }

    // Writes all of `bytes`; false once the client has gone or the server
    // stops. `body` bytes are counted.
    bool send(std::string_view bytes, bool body = false) {
      while (!bytes.empty()) {
        if (stopping())
          return false;
        if (!waitFor(POLLOUT, std::chrono::milliseconds(50)))
          continue;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          noteGone();
          return false;
        }
        if (body)
          server_.bodyBytes_ += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Waits `duration` unless the server stops or the client goes away
    // first; false in those cases.
    bool pause(std::chrono::milliseconds duration) {
      auto end = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < end) {
        if (stopping() || clientClosed())
          return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    }

    // Holds the connection open, reading and dropping whatever comes, until
    // the client goes away or the server stops.
    void holdOpen() {
      char buffer[4096];
      while (!stopping()) {
        if (!waitFor(POLLIN, std::chrono::milliseconds(50)))
          continue;
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
          noteGone();
          return;
        }
      }
    }

    bool stopping() const { return server_.stopping_.load(); }

   private:
    bool waitFor(short events, std::chrono::milliseconds timeout) {
      pollfd p{fd_, events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & events))
        noteGone();
      return ready > 0 && (p.revents & events);
    }

    // Whether the client has closed its end (a read would return 0).
    bool clientClosed() {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0)
        return false;
      char byte;
      ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        noteGone();
        return true;
      }
      return false;
    }

    void noteGone() {
      if (!gone_) {
        gone_ = true;
        ++server_.clientsGone_;
      }
    }

    int fd_;
    HostileServer& server_;
    bool gone_ = false;
  };

  using Behaviour = std::function<void(Connection&)>;

  explicit HostileServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~HostileServer() { stop(); }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  void stop() {
    if (stopping_.exchange(true))
      return;
    acceptor_.join();
    std::vector<std::thread> clients;
    {
      std::lock_guard lock(mutex_);
      clients.swap(clients_);
    }
    for (auto& client : clients)
      client.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t bodyBytesSent() const { return bodyBytes_.load(); }
  int connections() const { return connections_.load(); }
  // Connections whose client has gone away (noticed while writing or
  // waiting).
  int clientsGone() const { return clientsGone_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      clients_.emplace_back([this, fd] {
        Connection connection(fd, *this);
        behaviour_(connection);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bodyBytes_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> clientsGone_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> clients_;
};

}  // namespace test_support
