// What the device core makes of the extension's log (its stderr, one record
// per line, protocol/LogRecord.h): readable lines, the records as JSON, and
// what the report says because of them. Everything comes from the records'
// events and fields; no sentence is read for its meaning.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace device {

struct ExtensionLogReading {
  // One line per stderr line: a record as "<process>[<pid>] <category>:
  // <message>", any other text as it came.
  std::vector<std::string> lines;
  // The records, as JSON objects, in the order logged.
  nlohmann::json events = nlohmann::json::array();
  // Why the notification may show no attachment: the service's fallbacks,
  // failed downloads, error statuses and error records, each once, in the
  // order logged, in the records' own words. The report tells them in plain
  // sentences instead (device/FallbackReasons.h).
  std::vector<std::string> fallbackReasons;
  // The URLs of plain-http downloads, each once.
  std::vector<std::string> plainHttpURLs;
};

ExtensionLogReading readExtensionLog(const std::vector<std::string>& stderrLines);

// One stderr line for people: a record rendered readable, other text as is.
std::string readableExtensionLogLine(const std::string& stderrLine);

}  // namespace device
