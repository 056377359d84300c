// The platform's log: one line per event on stderr, in the form
//   <process>[<pid>] <category>: <message>
// Callable from any thread; each line is written whole. Messages have their
// line breaks and other control characters escaped, so one event is one line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

enum class LogLevel { kInfo, kError };

void platformLog(LogLevel level, std::string_view category, std::string_view message);

// An observer that sees every line as it is logged (for tests and tools that
// collect the log). Pass an empty function to remove it. Not for concurrent
// use with logging that should reach the old observer.
using LogObserver =
    std::function<void(LogLevel, std::string_view category, std::string_view message)>;
void setLogObserver(LogObserver observer);
