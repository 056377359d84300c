// One record of the extension's log, as it travels on the extension's stderr:
// one JSON object per line,
//
//   {"level":"info"|"error","category":…,"event":…,"requestIdentifier":…,
//    "fields":{…},"message":…,"process":…,"pid":…,"time":…}
//
// "requestIdentifier" is there only when the record belongs to a request;
// "time" is UTC, ISO 8601 with milliseconds. See docs/extension-protocol.md.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace protocol {

struct LogRecord {
  bool error = false;  // "error" level; otherwise "info"
  std::string category;
  std::string event;
  std::string requestIdentifier;  // empty when there is none
  nlohmann::json fields = nlohmann::json::object();
  std::string message;
  std::string process;
  long long pid = 0;
  std::string time;
};

// The record as one line, with the trailing newline. Text that is not valid
// UTF-8 is replaced, never an exception.
std::string encodeLogRecord(const LogRecord& record);
nlohmann::json logRecordToJSON(const LogRecord& record);

// The record a line holds, or nothing when the line is no log record (the
// extension may write other text on stderr too). Members of the wrong kind
// read as empty.
std::optional<LogRecord> decodeLogRecord(std::string_view line);

// `text` on one line for people: line feed, carriage return and tab as \n,
// \r and \t, the other control characters as \xHH; every other byte as it
// is.
std::string escapedControls(std::string_view text);

// The record for people, on one line (escapedControls):
// "<process>[<pid>] <category>: <message>", with
// "error: " before the message of an error.
std::string readableLogLine(const LogRecord& record);

}  // namespace protocol
