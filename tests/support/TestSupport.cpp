/*
 * Gives tests throwaway surroundings and a way to watch what happens across threads. The server,
 * folder and environment helpers acquire their resource in start() or a constructor and give it
 * back in the destructor, so a test that leaves by an exception still cleans up. The sample
 * builders return byte strings that can be served or written to disk. The two recorders keep their
 * data in a mutex-guarded state shared with the callbacks they hand out, and readers get copies of
 * it.
 */
#include "tests/support/TestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start() {
  int listening = -1;
  // Setting a callback replaces the library's default one, hence the explicit call to the
  // defaults. It runs during the bind below, so the descriptor is known before listen() is
  // repeated.
  server_.set_socket_options([&listening](socket_t socket) {
    httplib::default_socket_options(socket);
    listening = socket;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("cannot bind a loopback port");
  // The system's cpp-httplib listens with a backlog of 5: a burst of
  // downloads would have connections dropped and retried a second or more
  // later. Listening again raises the backlog.
  if (listening >= 0)
    ::listen(listening, 1024);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens; wait for the accept loop only to make stop()
  // well defined.
  while (!server_.is_running())
    std::this_thread::yield();
}

void LoopbackServer::stop() {
  // Makes a call before start(), or a second call, do nothing, so the destructor may follow an
  // explicit stop(). The server has to be stopped before the join, because the thread stays in its
  // accept loop until then.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() then reads back which one it took.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);  // bound but never listened on: connections are refused
  return port;
}

TemporaryFolder::TemporaryFolder() {
  // mkdtemp() replaces the X's in place, so it needs a writable buffer, and the string holds the
  // real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryFolder::write(const std::string& name,
                                             const std::string& bytes) const {
  auto file = path_ / name;
  // The temporary stream is closed at the end of this statement, so the bytes are flushed before
  // the path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

ScopedTmpdir::ScopedTmpdir(const std::filesystem::path& folder) {
  const char* previous = std::getenv("TMPDIR");
  // Kept apart from the value so that an unset variable is later unset again, not restored as an
  // empty one.
  hadPrevious_ = previous != nullptr;
  if (previous)
    previous_ = previous;
  ::setenv("TMPDIR", folder.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (hadPrevious_)
    ::setenv("TMPDIR", previous_.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

namespace {
// Pads with zero bytes but never truncates: a 20-byte header with size 2048 gains 2028 zeros,
// while with size 10 it stays 20 bytes long.
std::string padded(std::string header, std::size_t size) {
  if (header.size() < size)
    header.append(size - header.size(), '\0');
  return header;
}
}  // namespace

// The explicit length is needed because the literal contains zero bytes; without it the string
// would end after the first four.
std::string jpegBytes(std::size_t size) {
  return padded(
      std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20),
      size);
}

std::string pngBytes(std::size_t size) {
  return padded(std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01"
                            "\x08\x02\x00\x00\x00",
                            29),
                size);
}

std::string gifBytes(std::size_t size) {
  return padded(std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13), size);
}

std::string mp3Bytes(std::size_t size) {
  return padded(std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10), size);
}

std::string mp4VideoBytes(std::size_t size) {
  // The literal is split here because "f" is a hex digit and would otherwise be read as part of
  // the \x18 escape.
  return padded(std::string("\x00\x00\x00\x18"
                            "ftypisom\x00\x00\x02\x00isomiso2",
                            24),
                size);
}

std::string htmlPage() {
  return "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
         "<body><h1>Not Found</h1></body></html>\n";
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace test_support

#include "platform/Log.h"

namespace test_support {

DeliveryRecorder::DeliveryRecorder() : state_(std::make_shared<State>()) {}

UNNotificationContentHandler DeliveryRecorder::handler() const {
  return [state = state_](std::shared_ptr<UNNotificationContent> content) {
    std::lock_guard lock(state->mutex);
    state->deliveries.push_back({std::move(content), std::this_thread::get_id()});
    state->changed.notify_all();
  };
}

// Deliveries made before the call count too, since the predicate is checked before waiting.
// Returns false if the timeout passes with fewer than `count`.
bool DeliveryRecorder::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->deliveries.size() >= count; });
}

std::vector<DeliveryRecorder::Delivery> DeliveryRecorder::deliveries() const {
  std::lock_guard lock(state_->mutex);
  return state_->deliveries;
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  setLogObserver(
      [state = state_](LogLevel level, std::string_view category, std::string_view message) {
        std::lock_guard lock(state->mutex);
        // The views are copied into strings because the entry is kept after the logging call has
        // returned.
        state->entries.push_back({level, std::string(category), std::string(message)});
      });
}

LogCapture::~LogCapture() {
  setLogObserver(nullptr);
}

// Searches the "category: message" form, so the text may match the category or span both parts.
bool LogCapture::contains(const std::string& text) const {
  for (const auto& message : messages())
    if (message.find(text) != std::string::npos)
      return true;
  return false;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> messages;
  for (const auto& entry : entries())
    messages.push_back(entry.category + ": " + entry.message);
  return messages;
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::vector<LogCapture::Entry> LogCapture::entries(std::string_view category) const {
  std::vector<Entry> found;
  // entries() returns a copy, so moving elements out of it leaves the recorded ones intact.
  for (auto& entry : entries()) {
    if (entry.category == category)
      found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace test_support
