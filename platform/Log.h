// The platform's log. Every record is one event: a level, a category (the
// part of the platform or the extension that logs it), a stable event name
// (such as "download.finished"), the event's fields as a JSON object, and a
// sentence for people. The request identifier is added from the calling
// thread's `LogRequestScope`, where there is one.
//
// Callable from any thread; each record is written whole, as one JSON line
// on stderr (protocol/LogRecord.h has its form).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

enum class LogLevel { kInfo, kError };

// Logs one event. `fields` is a JSON object (null counts as empty).
void platformLogEvent(LogLevel level,
                      std::string_view category,
                      std::string_view event,
                      nlohmann::json fields,
                      std::string_view message);

// Logs a sentence with no fields of its own, as the event "message".
void platformLog(LogLevel level, std::string_view category, std::string_view message);

// While one exists on a thread, records logged on that thread carry
// `identifier` as their request identifier. Scopes nest; the innermost wins.
// Work started for a request on another thread (a download, say) takes the
// identifier along with `currentLogRequestIdentifier()` and opens a scope of
// its own there.
class LogRequestScope {
 public:
  explicit LogRequestScope(std::string identifier);
  ~LogRequestScope();
  LogRequestScope(const LogRequestScope&) = delete;
  LogRequestScope& operator=(const LogRequestScope&) = delete;

 private:
  std::string previous_;
};
// The identifier of the innermost scope on this thread, or empty.
const std::string& currentLogRequestIdentifier();

// An observer that sees every record as it is logged (for tests and tools
// that collect the log). Pass an empty function to remove it. Not for
// concurrent use with logging that should reach the old observer.
using LogObserver =
    std::function<void(LogLevel, std::string_view category, std::string_view message)>;
void setLogObserver(LogObserver observer);
