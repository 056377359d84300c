// The reason texts the service forms when it falls back to the unaltered
// content. They go to the log, never into the delivered content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// An optional text the way the extension's original language prints one:
// Optional("…") with \\ \" \' \0 \n \r \t escaped and other control
// characters as \u{XX}; nil when absent.
std::string optionalTextDescription(const std::optional<std::string>& text);

// "Cannot parse Optional(\"<url text>\") to URL."
std::string cannotParseURLReason(const std::optional<std::string>& urlText);

// "Error fetching attachment, displaying content unaltered: " + the error's
// description as an optional text.
std::string attachmentFetchFailedReason(const std::optional<std::string>& errorDescription);
