#include "device/ExtensionLog.h"

#include <cctype>
#include <optional>

#include "protocol/LogRecord.h"

namespace device {

namespace {

std::string textField(const protocol::LogRecord& record, const char* key) {
  auto it = record.fields.find(key);
  return it != record.fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long numberField(const protocol::LogRecord& record, const char* key) {
  auto it = record.fields.find(key);
  return it != record.fields.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// A message that names its request first ("request 8B1F…: …"): the report
// is about that one request, so the name goes.
std::string withoutRequestName(const protocol::LogRecord& record) {
  std::string identifier = textField(record, "identifier");
  if (identifier.empty())
    identifier = record.requestIdentifier;
  if (!identifier.empty()) {
    std::string prefix = "request " + identifier + ": ";
    if (record.message.rfind(prefix, 0) == 0)
      return record.message.substr(prefix.size());
  }
  return record.message;
}

bool isPlainHttp(const std::string& url) {
  static const std::string kScheme = "http:";
  if (url.size() < kScheme.size())
    return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
      return false;
  }
  return true;
}

void addOnce(std::vector<std::string>& list, const std::string& text) {
  for (const auto& existing : list) {
    if (existing == text)
      return;
  }
  list.push_back(text);
}

}  // namespace

std::string readableExtensionLogLine(const std::string& stderrLine) {
  auto record = protocol::decodeLogRecord(stderrLine);
  return record ? protocol::readableLogLine(*record) : stderrLine;
}

ExtensionLogReading readExtensionLog(const std::vector<std::string>& stderrLines) {
  ExtensionLogReading reading;
  std::vector<protocol::LogRecord> records;
  for (const auto& line : stderrLines) {
    auto record = protocol::decodeLogRecord(line);
    if (!record) {
      reading.lines.push_back(line);
      continue;
    }
    reading.lines.push_back(protocol::readableLogLine(*record));
    reading.events.push_back(protocol::logRecordToJSON(*record));
    records.push_back(std::move(*record));
  }

  // The service's own fallback after a failed download repeats the failure's
  // description; the download's record then adds nothing.
  bool downloadFallback = false;
  for (const auto& record : records) {
    if (record.event == "fallback" && textField(record, "stage") == "download")
      downloadFallback = true;
  }

  for (const auto& record : records) {
    if (record.category == "URLSession" &&
        (record.event == "download.finished" || record.event == "download.failed")) {
      std::string url = textField(record, "url");
      if (isPlainHttp(url))
        addOnce(reading.plainHttpURLs, url);
    }
    if (record.event == "download.failed" || record.event == "download.cancelled") {
      if (!downloadFallback)
        addOnce(reading.fallbackReasons, withoutRequestName(record));
    } else if (record.event == "download.finished") {
      long long status = numberField(record, "status");
      if (status != 0 && (status < 200 || status > 299)) {
        std::string source = textField(record, "url");
        std::string finalURL = textField(record, "finalURL");
        if (!finalURL.empty() && finalURL != source)
          source += " (redirected to " + finalURL + ")";
        std::string mimeType = textField(record, "mimeType");
        addOnce(reading.fallbackReasons,
                "The download of " + source + " got HTTP status " + std::to_string(status) +
                    " (type " + (mimeType.empty() ? std::string("unknown") : mimeType) + ", " +
                    std::to_string(numberField(record, "bytes")) +
                    " bytes) in place of the media.");
      }
    } else if (record.error || record.event == "fallback") {
      addOnce(reading.fallbackReasons, withoutRequestName(record));
    }
  }
  return reading;
}

}  // namespace device
