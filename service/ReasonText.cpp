#include "service/ReasonText.h"

#include <cstdio>

std::string optionalTextDescription(const std::optional<std::string>& text) {
  if (!text)
    return "nil";
  std::string out = "Optional(\"";
  for (unsigned char c : *text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%02x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::string cannotParseURLReason(const std::optional<std::string>& urlText) {
  return "Cannot parse " + optionalTextDescription(urlText) + " to URL.";
}

std::string attachmentFetchFailedReason(const std::optional<std::string>& errorDescription) {
  return "Error fetching attachment, displaying content unaltered: " +
         optionalTextDescription(errorDescription);
}
