// URL: the platform's URL value. Made from text, which may fail, or for a
// local file path. A plain value: copy it freely and use it on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class URL {
 public:
  // A URL from text, or none when the text is not an absolute URL: the empty
  // text, a text with characters that RFC 3986 does not allow (blanks, control
  // characters, non-ASCII bytes, a '%' not followed by two hex digits), and a
  // relative reference, which has no base here to resolve against. Any scheme
  // is accepted; whether it can be loaded is for the loader to say.
  static std::optional<URL> fromString(std::string_view text);

  // The file URL for an absolute or relative local path; a relative path is
  // taken relative to the current directory.
  static URL fileURLWithPath(std::string_view path);

  // The text the URL was made from (for a file URL, "file://" + the path
  // with unsafe characters percent-encoded).
  const std::string& absoluteString() const { return text_; }
  // The scheme, in lower case.
  const std::string& scheme() const { return scheme_; }
  bool isFileURL() const { return scheme_ == "file"; }
  // For a file URL: the file's path, percent-decoded. For others: the decoded
  // path component.
  const std::string& path() const { return path_; }
  // The host, empty when the URL has none.
  const std::string& host() const { return host_; }

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  URL() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string path_;
};
