// The app's localised strings, as the device looks up an alert's "loc-key",
// "title-loc-key" and "subtitle-loc-key" in them, and the way it fills a
// format's "%@" and "%n$@" from the matching "…-loc-args".
//
// AppStrings is a plain value: loading reads files once; after that every
// call is a pure function. Share a loaded value between threads freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

class AppStrings {
 public:
  // Reads a strings file, or every "*.strings" file in a folder
  // ("Localizable.strings" first, then the others by name; the first file
  // that defines a key wins). A file is the old-style `"key" = "value";`
  // text (UTF-8 or UTF-16 with a byte order mark) or an XML or binary
  // property list holding a dictionary of texts. On failure returns nothing
  // with `*error` saying which file and where.
  static std::optional<AppStrings> load(const std::string& path, std::string* error);

  // Parses one file's bytes; `name` is used in the error.
  static std::optional<AppStrings> parse(std::string_view bytes,
                                         const std::string& name,
                                         std::string* error);

  // The text for `key`, or nothing when no file defines it.
  std::optional<std::string> lookup(const std::string& key) const;
  std::size_t size() const { return table_.size(); }
  // Where the strings were read from, for the report.
  const std::string& source() const { return source_; }

 private:
  std::map<std::string, std::string> table_;
  std::string source_;
};

// `format` with "%@" replaced by the next argument and "%n$@" by the n-th
// (from 1), and "%%" by "%". Any other "%" sequence is kept as written.
// Placeholders past the end of `args` become empty; `*missing` (when given)
// is set to the highest argument number that was asked for but not there,
// or 0.
std::string formatLocalized(std::string_view format,
                            const std::vector<std::string>& args,
                            std::size_t* missing = nullptr);

}  // namespace device
