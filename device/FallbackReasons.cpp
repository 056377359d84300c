#include "device/FallbackReasons.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "device/JsonMembers.h"

namespace device {

namespace {

using nlohmann::json;

// The URL error of a download whose server's certificate is not trusted.
constexpr long long kServerCertificateUntrusted = -1202;
// The URL error of a download that timed out.
constexpr long long kTimedOut = -1001;

std::string inQuotes(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A payload value as a sentence names it: "the integer 5", "a list".
std::string kindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true (a boolean)" : "false (a boolean)";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "the integer " + value.dump();
    case json::value_t::number_float:
      return "the real number " + value.dump();
    case json::value_t::string:
      return "the text " + inQuotes(value.get<std::string>());
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "a dictionary";
    default:
      return "not a JSON value";
  }
}

using json_members::member;
using json_members::textOf;

long long numberOf(const json& object, const char* key, long long otherwise = 0) {
  const json* value = member(object, key);
  return value && value->is_number_integer() ? value->get<long long>() : otherwise;
}

// The payload's attachment as the extension reads it: "ab" → "att" with
// "url" and "type".
struct PayloadAttachment {
  // Why the payload names no attachment; empty when it names one.
  std::string missing;
  const json* url = nullptr;
  const json* type = nullptr;
};

PayloadAttachment attachmentOf(const json& userInfo) {
  PayloadAttachment found;
  const json* ab = member(userInfo, "ab");
  const json* att = ab ? member(*ab, "att") : nullptr;
  if (!ab) {
    found.missing =
        "The payload names no attachment: the extension looks for \"ab\" → \"att\" "
        "with a \"url\" and a \"type\" (such as jpg).";
  } else if (!ab->is_object()) {
    found.missing = "The payload's \"ab\" is " + kindOf(*ab) +
                    ", so it names no attachment: it must be a dictionary holding \"att\".";
  } else if (!att) {
    found.missing =
        "The payload's \"ab\" names no attachment: it has no \"att\" with a \"url\" "
        "and a \"type\".";
  } else if (!att->is_object()) {
    found.missing = "The payload's \"ab\" → \"att\" is " + kindOf(*att) +
                    ", so it names no attachment: it must be a dictionary with a \"url\" and "
                    "a \"type\".";
  } else {
    found.url = member(*att, "url");
    found.type = member(*att, "type");
    if (!found.url || !found.type) {
      found.missing = std::string("The payload's \"ab\" → \"att\" has no ") +
                      (found.url    ? "\"type\""
                       : found.type ? "\"url\""
                                    : "\"url\" or \"type\"") +
                      ", so it names no attachment: it needs both, such as \"url\": "
                      "\"https://…/a.jpg\" and \"type\": \"jpg\".";
    }
  }
  return found;
}

// What is wrong with the payload's "type" when it is no file-name extension
// at all, or empty.
std::string typeProblem(const PayloadAttachment& attachment) {
  if (!attachment.type)
    return {};
  const json& type = *attachment.type;
  const std::string need =
      " it must be the media's file-name extension, such as jpg, png, gif, mp3, m4a or mp4.";
  if (!type.is_string())
    return "The payload's \"type\" is " + kindOf(type) + ", not text:" + need;
  const std::string text = type.get<std::string>();
  if (text.empty())
    return "The payload's \"type\" is empty:" + need;
  if (text.find('/') != std::string::npos)
    return "The payload's \"type\" " + inQuotes(text) +
           " holds \"/\" (a media type or a path):" + need;
  return {};
}

std::string typeName(const PayloadAttachment& attachment) {
  return attachment.type && attachment.type->is_string()
             ? inQuotes(attachment.type->get<std::string>())
             : std::string("\"\"");
}

std::string bytesText(long long bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The sentence for a refusal of the downloaded file, from its fields.
std::string refusalSentence(const json& fields,
                            const PayloadAttachment& attachment,
                            bool errorStatusSeen) {
  std::string reason = textOf(fields, "reason");
  std::string extension = textOf(fields, "extension");
  std::string sniffed = textOf(fields, "sniffedType");
  if (reason == "no extension" || reason == "unsupported extension") {
    std::string problem = typeProblem(attachment);
    if (!problem.empty())
      return problem;
    if (reason == "no extension")
      return "The downloaded file has no file-name extension to tell what kind of media it is.";
    return "The payload's \"type\" " + typeName(attachment) +
           " is not a kind of media a notification can attach; use the media's file-name "
           "extension, such as jpg, png, gif, mp3, m4a or mp4 (the log lists them all).";
  }
  if (reason == "content of another kind") {
    std::string sentence = "The downloaded file is " + (sniffed.empty() ? "other" : sniffed) +
                           ", not the kind of media its \"type\" " + typeName(attachment) + " says";
    if (!errorStatusSeen && sniffed.rfind("text/", 0) == 0)
      sentence += "; the server may have sent a page in place of the media";
    return sentence + ".";
  }
  if (reason == "unrecognised content")
    return "The downloaded file is in no format a " + typeName(attachment) +
           " attachment may have: its content is not recognised media.";
  if (reason == "empty")
    return "The server sent an empty file (0 bytes) in place of the media.";
  if (reason == "too large")
    return "The downloaded file is " + bytesText(numberOf(fields, "size")) +
           ", over the device's limit of " + bytesText(numberOf(fields, "limit")) +
           " for its kind of media.";
  return "The downloaded file could not be attached (" + (reason.empty() ? "refused" : reason) +
         ").";
}

void addOnce(std::vector<std::string>& list, const std::string& text) {
  if (text.empty())
    return;
  for (const auto& existing : list) {
    if (existing == text)
      return;
  }
  list.push_back(text);
}

// A message that names its request first ("request 8B1F…: …"): the report is
// about that one request, so the name goes.
std::string withoutRequestName(const json& record) {
  std::string message = textOf(record, "message");
  const json& fields = record.value("fields", json::object());
  std::string identifier = textOf(fields, "identifier");
  if (identifier.empty())
    identifier = textOf(record, "requestIdentifier");
  if (!identifier.empty()) {
    std::string prefix = "request " + identifier + ": ";
    if (message.rfind(prefix, 0) == 0)
      return message.substr(prefix.size());
  }
  return message;
}

bool isStopCharacter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == ',' ||
         c == ';';
}

}  // namespace

std::string unparsableURLHint(const std::string& url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ' ')
      return "The attachment URL " + inQuotes(url) +
             " has a space in it, which a URL may not hold; percent-encode it (a space is %20).";
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "%%%02X", c);
      return "The attachment URL " + inQuotes(url) +
             " has a control character (a tab, a line break or the like) in it; remove it, or "
             "percent-encode it (" +
             code + ").";
    }
    if (c >= 0x80) {
      // The whole UTF-8 sequence, and its encoding.
      std::size_t end = i + 1;
      while (end < url.size() && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80)
        ++end;
      std::string character = url.substr(i, end - i);
      std::string encoded;
      for (unsigned char byte : character) {
        char code[8];
        std::snprintf(code, sizeof code, "%%%02X", byte);
        encoded += code;
      }
      return "The attachment URL " + inQuotes(url) + " has " + inQuotes(character) +
             ", a character outside ASCII, which a URL may not hold as it is; percent-encode it "
             "as UTF-8 (" +
             inQuotes(character) + " is " + encoded + ").";
    }
  }
  for (char c : std::string_view("\"<>\\^`{|}")) {
    if (url.find(c) != std::string::npos) {
      char code[8];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      return "The attachment URL " + inQuotes(url) + " has " + inQuotes(std::string(1, c)) +
             ", which a URL may not hold; percent-encode it (" + code + ").";
    }
  }
  return {};
}

std::string withoutPrivatePaths(const std::string& text, const std::string& privateFolder) {
  if (privateFolder.empty() || privateFolder == "/")
    return text;
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t found = text.find(privateFolder, at);
    if (found == std::string::npos)
      break;
    std::size_t end = found + privateFolder.size();
    if (end < text.size() && text[end] != '/' &&
        (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
         text[end] == '_')) {
      // Another folder whose name begins with this one's.
      out.append(text, at, end - at);
      at = end;
      continue;
    }
    out.append(text, at, found - at);
    if (end < text.size() && text[end] == '/') {
      std::size_t nameEnd = end + 1;
      while (nameEnd < text.size() && !isStopCharacter(text[nameEnd]))
        ++nameEnd;
      // A sentence's own full stop or colon after the name is not part of it.
      while (nameEnd > end + 1 && (text[nameEnd - 1] == '.' || text[nameEnd - 1] == ':'))
        --nameEnd;
      std::string name = text.substr(end + 1, nameEnd - end - 1);
      out += name.empty() ? "the extension's temporary folder"
                          : inQuotes(name) + " in the extension's temporary folder";
      at = nameEnd;
    } else {
      out += "the extension's temporary folder";
      at = end;
    }
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string downloadSizeText(long long bytes) {
  if (bytes < 1024)
    return bytesText(bytes);
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%lld KB", (bytes + 512) / 1024);
    return text;
  }
  double megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::snprintf(text, sizeof text, megabytes < 100 ? "%.1f MB" : "%.0f MB", megabytes);
  std::string out = text;
  // "5 MB", not "5.0 MB".
  if (auto point = out.find(".0 "); point != std::string::npos)
    out.erase(point, 2);
  return out;
}

std::string arrivedText(long long bytes, long long expected) {
  std::string out = downloadSizeText(bytes);
  if (expected >= 0 && expected >= bytes)
    out += " of " + downloadSizeText(expected);
  return out;
}

std::string downloadAtExpiry(const json& events) {
  if (!events.is_array())
    return {};
  // The last download that logged progress or was cancelled and had not
  // ended otherwise.
  std::string url;
  long long bytes = 0, expected = -1;
  bool underWay = false;
  for (const auto& record : events) {
    std::string event = textOf(record, "event");
    const json& fields = record.is_object() ? record.value("fields", json::object()) : json();
    if (event == "download.progress" || event == "download.cancelled") {
      std::string source = textOf(fields, "url");
      if (!underWay || source != url) {
        url = source;
        bytes = 0;
        expected = -1;
      }
      underWay = true;
      bytes = std::max(bytes, numberOf(fields, "bytes"));
      expected = std::max(expected, numberOf(fields, "expected", -1));
    } else if ((event == "download.finished" || event == "download.failed") &&
               textOf(fields, "url") == url) {
      underWay = false;
    }
  }
  if (!underWay || url.empty())
    return {};
  return "its download of " + url + " timed out " +
         (bytes > 0 ? "after " + arrivedText(bytes, expected) + " had arrived"
                    : std::string("before any of it had arrived"));
}

std::vector<std::string> plainFallbackReasons(const json& userInfo,
                                              const json& events,
                                              const std::string& privateFolder,
                                              bool expired) {
  const PayloadAttachment attachment = attachmentOf(userInfo);
  bool downloadFailed = false;
  bool fileRefused = false;
  bool errorStatusSeen = false;
  if (events.is_array()) {
    for (const auto& record : events) {
      std::string event = textOf(record, "event");
      const json& fields = record.value("fields", json::object());
      downloadFailed = downloadFailed || event == "download.failed";
      fileRefused = fileRefused || event == "attachment.refused" || event == "move.refused";
      long long status = numberOf(fields, "status");
      if (event == "download.finished" && status != 0 && (status < 200 || status > 299))
        errorStatusSeen = true;
    }
  }

  std::vector<std::string> reasons;
  if (!events.is_array())
    return reasons;
  for (const auto& record : events) {
    if (!record.is_object())
      continue;
    std::string event = textOf(record, "event");
    const json& fields = record.value("fields", json::object());
    std::string stage = textOf(fields, "stage");
    std::string url = textOf(fields, "url");
    bool error = textOf(record, "level") == "error";

    if (event == "fallback" && stage == "intake") {
      if (!attachment.missing.empty()) {
        addOnce(reasons, attachment.missing);
      } else if (!attachment.url->is_string()) {
        addOnce(reasons, "The payload's attachment \"url\" is " + kindOf(*attachment.url) +
                             ", not text: it must be the media's address, such as "
                             "\"https://…/a.jpg\".");
      } else {
        std::string text = attachment.url->get<std::string>();
        std::string hint = unparsableURLHint(text);
        addOnce(reasons,
                !hint.empty() ? hint
                : text.find(':') == std::string::npos
                    ? "The attachment URL " + inQuotes(text) +
                          " is not a whole URL: it needs a scheme and a server, such "
                          "as https://media.example.com/a.jpg."
                    : "The attachment URL " + inQuotes(text) + " cannot be read as a URL.");
      }
    } else if (event == "download.failed") {
      std::string description = textOf(fields, "description");
      long long arrived = numberOf(fields, "bytes");
      if (numberOf(fields, "code") == kTimedOut && arrived > 0 && !description.empty()) {
        addOnce(reasons, "The download of " + url + " timed out after " +
                             arrivedText(arrived, numberOf(fields, "expected", -1)) +
                             " had arrived: " + description);
        continue;
      }
      if (numberOf(fields, "code") == kServerCertificateUntrusted) {
        while (!description.empty() && description.back() == '.')
          description.pop_back();
        description +=
            "; if it has a certificate of a CA of your own, pass that CA with "
            "--ca-file FILE.";
      }
      addOnce(reasons, description.empty()
                           ? withoutPrivatePaths(withoutRequestName(record), privateFolder)
                           : "The download of " + url + " failed: " + description);
    } else if (event == "download.cancelled") {
      if (expired)
        continue;
      long long arrived = numberOf(fields, "bytes");
      addOnce(reasons,
              "The download of " + url + " was stopped " +
                  (arrived > 0 ? "after " + arrivedText(arrived, numberOf(fields, "expected", -1)) +
                                     " had arrived, "
                               : std::string()) +
                  "before it finished.");
    } else if (event == "download.finished") {
      long long status = numberOf(fields, "status");
      if (status != 0 && (status < 200 || status > 299)) {
        std::string source = url;
        std::string finalURL = textOf(fields, "finalURL");
        if (!finalURL.empty() && finalURL != source)
          source += " (redirected to " + finalURL + ")";
        std::string mimeType = textOf(fields, "mimeType");
        addOnce(reasons, "The download of " + source + " got HTTP status " +
                             std::to_string(status) + " (type " +
                             (mimeType.empty() ? std::string("unknown") : mimeType) + ", " +
                             bytesText(numberOf(fields, "bytes")) + ") in place of the media.");
      }
    } else if (event == "attachment.refused") {
      addOnce(reasons, refusalSentence(fields, attachment, errorStatusSeen));
    } else if (event == "move.refused") {
      std::string problem = typeProblem(attachment);
      addOnce(reasons, !problem.empty()
                           ? problem
                           : "The extension could not rename its downloaded file to end in the "
                             "payload's \"type\" " +
                                 typeName(attachment) + ".");
    } else if (event == "fallback") {
      // The download's or the file's own record says it better.
      if ((stage == "download" && downloadFailed) || (stage == "attachment" && fileRefused))
        continue;
      std::string problem = stage == "attachment" ? typeProblem(attachment) : std::string();
      std::string reason = textOf(fields, "reason");
      addOnce(reasons, !problem.empty() ? problem
                                        : withoutPrivatePaths(
                                              reason.empty() ? withoutRequestName(record) : reason,
                                              privateFolder));
    } else if (error) {
      addOnce(reasons, withoutPrivatePaths(withoutRequestName(record), privateFolder));
    }
  }
  return reasons;
}

}  // namespace device
