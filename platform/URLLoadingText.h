// Text helpers of the URL loading system: URLs made fit for the log, the
// scheme and server a URL text names, MIME types and durations for messages,
// and the folder downloads go to. Pure functions of their arguments (the
// folder reads $TMPDIR); callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace url_loading::detail {

std::string lowercase(std::string_view text);
// Without leading and trailing blanks, tabs and line ends.
std::string trimmed(std::string_view text);
// "0.5 seconds", "60 seconds", "1 second".
std::string seconds(double value);

// A URL fit for the log: without user name and password, query and fragment,
// which is where URLs carry secrets.
std::string redactedForLog(std::string_view text);
// The scheme a URL text spells out, in lower case; empty when it has none.
std::string schemeOf(std::string_view text);

// The server a URL names, as host and port for messages; both empty when the
// text is not a URL.
struct Endpoint {
  std::string host;
  std::string hostAndPort;
};
Endpoint endpointOf(const std::string& text);

// A Content-Type header's media type, in lower case, without parameters;
// empty for none.
std::string mimeTypeOf(const char* contentType);

}  // namespace url_loading::detail
