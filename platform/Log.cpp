#include "platform/Log.h"

#include "platform/ProcessInfo.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace {

// Never destroyed, so that threads still logging while the process exits
// (downloads being stopped, say) find them intact.
std::mutex& observerMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

LogObserver& observer() {
  static auto* instance = new LogObserver;
  return *instance;
}

// Keeps one event on one line: control characters become escapes.
void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

namespace {
thread_local std::string currentRequest;
}  // namespace

LogRequestScope::LogRequestScope(std::string identifier)
    : previous_(std::exchange(currentRequest, std::move(identifier))) {}

LogRequestScope::~LogRequestScope() {
  currentRequest = std::move(previous_);
}

const std::string& currentLogRequestIdentifier() {
  return currentRequest;
}

// TODO(structured log): write the record as one JSON line.
void platformLogEvent(LogLevel level, std::string_view category, std::string_view /*event*/,
                      nlohmann::json /*fields*/, std::string_view message) {
  platformLog(level, category, message);
}

void platformLog(LogLevel level, std::string_view category, std::string_view message) {
  static const auto* prefix =
      new std::string(process_info::executableName() + "[" + std::to_string(::getpid()) + "] ");
  std::string line = *prefix;
  appendEscaped(line, category);
  line += level == LogLevel::kError ? ": error: " : ": ";
  appendEscaped(line, message);
  line += '\n';
  {
    std::lock_guard lock(observerMutex());
    if (observer())
      observer()(level, category, message);
  }
  // One write per line, so lines from different threads never interleave.
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
}

void setLogObserver(LogObserver newObserver) {
  std::lock_guard lock(observerMutex());
  observer() = std::move(newObserver);
}
