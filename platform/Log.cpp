#include "platform/Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/ProcessInfo.h"
#include "protocol/LogRecord.h"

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

thread_local std::string currentRequest;

// Now, in UTC: "2026-01-31T12:34:56.789Z".
std::string timestamp() {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm parts;
  ::gmtime_r(&now.tv_sec, &parts);
  char text[96];  // room for any int the format could be given
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return text;
}

void writeAll(const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

LogRequestScope::LogRequestScope(std::string identifier)
    : previous_(std::exchange(currentRequest, std::move(identifier))) {}

LogRequestScope::~LogRequestScope() {
  currentRequest = std::move(previous_);
}

const std::string& currentLogRequestIdentifier() {
  return currentRequest;
}

void platformLogEvent(LogLevel level,
                      std::string_view category,
                      std::string_view event,
                      nlohmann::json fields,
                      std::string_view message) {
  static const auto* process = new std::string(process_info::executableName());
  static const long long pid = ::getpid();
  protocol::LogRecord record;
  record.error = level == LogLevel::kError;
  record.category = category;
  record.event = event;
  record.requestIdentifier = currentRequest;
  if (fields.is_object())
    record.fields = std::move(fields);
  record.message = message;
  record.process = *process;
  record.pid = pid;
  record.time = timestamp();
  std::string line = protocol::encodeLogRecord(record);
  {
    std::lock_guard lock(observerMutex());
    if (observer())
      observer()(level, category, message);
  }
  // One write per record, so that records from different threads never
  // interleave.
  writeAll(line);
}

void platformLog(LogLevel level, std::string_view category, std::string_view message) {
  platformLogEvent(level, category, "message", nlohmann::json::object(), message);
}

void setLogObserver(LogObserver newObserver) {
  std::lock_guard lock(observerMutex());
  observer() = std::move(newObserver);
}
