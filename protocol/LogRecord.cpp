#include "protocol/LogRecord.h"

namespace protocol {

namespace {

std::string textOf(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string escapedControls(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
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
  return out;
}

nlohmann::json logRecordToJSON(const LogRecord& record) {
  nlohmann::json json{{"level", record.error ? "error" : "info"},
                      {"category", record.category},
                      {"event", record.event}};
  if (!record.requestIdentifier.empty())
    json["requestIdentifier"] = record.requestIdentifier;
  json["fields"] = record.fields.is_object() ? record.fields : nlohmann::json::object();
  json["message"] = record.message;
  json["process"] = record.process;
  json["pid"] = record.pid;
  json["time"] = record.time;
  return json;
}

std::string encodeLogRecord(const LogRecord& record) {
  return logRecordToJSON(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::optional<LogRecord> decodeLogRecord(std::string_view line) {
  if (line.empty() || line.front() != '{')
    return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::nullopt;
  // A record names its level, category and event; any other object is some
  // other text that happens to be JSON.
  for (const char* key : {"level", "category", "event"}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string())
      return std::nullopt;
  }
  LogRecord record;
  record.error = textOf(json, "level") == "error";
  record.category = textOf(json, "category");
  record.event = textOf(json, "event");
  record.requestIdentifier = textOf(json, "requestIdentifier");
  if (auto it = json.find("fields"); it != json.end() && it->is_object())
    record.fields = *it;
  record.message = textOf(json, "message");
  record.process = textOf(json, "process");
  if (auto it = json.find("pid"); it != json.end() && it->is_number_integer())
    record.pid = it->get<long long>();
  record.time = textOf(json, "time");
  return record;
}

std::string readableLogLine(const LogRecord& record) {
  return escapedControls(record.process) + "[" + std::to_string(record.pid) + "] " +
         escapedControls(record.category) + ": " + (record.error ? "error: " : "") +
         escapedControls(record.message);
}

}  // namespace protocol
