#include "device/Strings.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace device {

namespace {

namespace fs = std::filesystem;

// A strings file is small; one far larger is a mistake, not a table.
constexpr std::uintmax_t kLargestFile = 16u << 20;

bool fail(std::string* error, std::string message) {
  if (error)
    *error = std::move(message);
  return false;
}

void appendUTF8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

bool isHighSurrogate(std::uint32_t unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}
bool isLowSurrogate(std::uint32_t unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// UTF-16 text after its byte order mark, as UTF-8; false on an odd length or
// an unpaired surrogate.
bool utf16ToUTF8(std::string_view bytes, bool bigEndian, std::string* out) {
  if (bytes.size() % 2 != 0)
    return false;
  auto unitAt = [&](std::size_t i) -> std::uint32_t {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (first << 8) | second : (second << 8) | first;
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t unit = unitAt(i);
    if (isHighSurrogate(unit)) {
      if (i + 3 >= bytes.size() || !isLowSurrogate(unitAt(i + 2)))
        return false;
      unit = 0x10000 + ((unit - 0xd800) << 10) + (unitAt(i + 2) - 0xdc00);
      i += 2;
    } else if (isLowSurrogate(unit)) {
      return false;
    }
    appendUTF8(*out, unit);
  }
  return true;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xe  ? 3
                         : (c >> 3) == 0x1e ? 4
                                            : 0;
    if (length == 0 || i + length > text.size())
      return false;
    std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

// The old-style strings text: `"key" = "value";` entries, `"key";` for a key
// that is its own value, unquoted words of letters, digits and _$+/:.-, and
// C comments between them.
class OldStyleParser {
 public:
  explicit OldStyleParser(std::string_view text) : text_(text) {}

  bool parse(std::map<std::string, std::string>* table, std::string* error) {
    for (;;) {
      if (!skipSpaceAndComments(error))
        return false;
      if (at_ >= text_.size())
        return true;
      std::string key, value;
      if (!word(&key, "a key", error) || !skipSpaceAndComments(error))
        return false;
      if (peek() == ';') {
        value = key;
      } else {
        if (peek() != '=')
          return expected("\"=\" or \";\" after the key", error);
        ++at_;
        if (!skipSpaceAndComments(error) || !word(&value, "a value", error) ||
            !skipSpaceAndComments(error))
          return false;
        if (peek() != ';')
          return expected("\";\" after the value", error);
      }
      ++at_;
      table->emplace(std::move(key), std::move(value));  // the first one stays
    }
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  std::size_t line() const {
    return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + at_, '\n'));
  }

  bool expected(const std::string& what, std::string* error) const {
    std::string found =
        at_ >= text_.size() ? "the end of the file" : "\"" + std::string(1, text_[at_]) + "\"";
    return fail(error,
                "line " + std::to_string(line()) + ": expected " + what + ", found " + found);
  }

  bool skipSpaceAndComments(std::string* error) {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++at_;
      } else if (text_.compare(at_, 2, "//") == 0) {
        auto end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end;
      } else if (text_.compare(at_, 2, "/*") == 0) {
        auto end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos)
          return fail(error, "line " + std::to_string(line()) + ": a comment is not closed");
        at_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  static bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  bool word(std::string* out, const char* what, std::string* error) {
    if (peek() == '"')
      return quoted(out, error);
    std::size_t start = at_;
    while (at_ < text_.size() && isWordCharacter(text_[at_]))
      ++at_;
    if (at_ == start)
      return expected(std::string(what) + " (a quoted text)", error);
    out->assign(text_.substr(start, at_ - start));
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after \u or \U; a surrogate pair is two such escapes.
  bool unicodeEscape(std::string* out, std::string* error) {
    auto four = [&](std::uint32_t* unit) {
      if (at_ + 4 > text_.size())
        return false;
      *unit = 0;
      for (int k = 0; k < 4; ++k) {
        int digit = hexValue(text_[at_ + k]);
        if (digit < 0)
          return false;
        *unit = (*unit << 4) | static_cast<std::uint32_t>(digit);
      }
      at_ += 4;
      return true;
    };
    std::size_t escapeLine = line();
    auto bad = [&] {
      return fail(error, "line " + std::to_string(escapeLine) +
                             ": a \\U escape needs four hex digits and paired surrogates");
    };
    std::uint32_t unit;
    if (!four(&unit))
      return bad();
    if (isHighSurrogate(unit)) {
      std::uint32_t low;
      if (text_.compare(at_, 2, "\\U") != 0 && text_.compare(at_, 2, "\\u") != 0)
        return bad();
      at_ += 2;
      if (!four(&low) || !isLowSurrogate(low))
        return bad();
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    } else if (isLowSurrogate(unit)) {
      return bad();
    }
    appendUTF8(*out, unit);
    return true;
  }

  bool quoted(std::string* out, std::string* error) {
    std::size_t startLine = line();
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"')
        return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size())
        break;
      char e = text_[at_++];
      switch (e) {
        case 'a':
          *out += '\a';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'v':
          *out += '\v';
          break;
        case 'u':
        case 'U':
          if (!unicodeEscape(out, error))
            return false;
          break;
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits.
            int value = e - '0';
            for (int k = 0; k < 2 && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '7';
                 ++k)
              value = value * 8 + (text_[at_++] - '0');
            *out += static_cast<char>(value);
          } else {
            *out += e;  // \" \' \\ and any other character stand for themselves
          }
      }
    }
    return fail(error, "line " + std::to_string(startLine) + ": a quoted text is not closed");
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

bool looksLikePropertyList(std::string_view bytes) {
  if (bytes.rfind("bplist00", 0) == 0)
    return true;
  auto start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos)
    return false;
  bytes.remove_prefix(start);
  return bytes.rfind("<?xml", 0) == 0 || bytes.rfind("<plist", 0) == 0 ||
         bytes.rfind("<!DOCTYPE", 0) == 0;
}

std::string plistKind(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
      return "a boolean";
    case PLIST_UINT:
    case PLIST_REAL:
      return "a number";
    case PLIST_ARRAY:
      return "a list";
    case PLIST_DICT:
      return "a dictionary";
    case PLIST_DATE:
      return "a date";
    case PLIST_DATA:
      return "data";
    default:
      return "not text";
  }
}

bool parsePropertyList(std::string_view bytes,
                       std::map<std::string, std::string>* table,
                       std::string* error) {
  if (bytes.size() > UINT32_MAX)
    return fail(error, "it is too large");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root)
    return fail(error, "it is not a readable property list");
  if (plist_get_node_type(root.get()) != PLIST_DICT)
    return fail(error,
                "the property list holds " + plistKind(root.get()) + ", not a dictionary of texts");
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root.get(), &iterator);
  std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
  for (;;) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), iterator, &rawKey, &value);
    if (!rawKey)
      break;
    std::string key(rawKey);
    std::free(rawKey);
    if (!value || plist_get_node_type(value) != PLIST_STRING)
      return fail(error, "the value of \"" + key + "\" is " +
                             (value ? plistKind(value) : std::string("missing")) + ", not text");
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    table->emplace(std::move(key), std::string(text ? text : "", text ? length : 0));
  }
  return true;
}

bool parseInto(std::string_view bytes,
               std::map<std::string, std::string>* table,
               std::string* error) {
  if (looksLikePropertyList(bytes))
    return parsePropertyList(bytes, table, error);
  std::string text;
  if (bytes.rfind("\xff\xfe", 0) == 0 || bytes.rfind("\xfe\xff", 0) == 0) {
    if (!utf16ToUTF8(bytes.substr(2), bytes[0] == '\xfe', &text))
      return fail(error, "it is not valid UTF-16 text");
  } else {
    if (bytes.rfind("\xef\xbb\xbf", 0) == 0)
      bytes.remove_prefix(3);
    if (!isValidUTF8(bytes))
      return fail(error, "it is neither UTF-8 text nor UTF-16 with a byte order mark");
    text.assign(bytes);
  }
  // A property list saved as UTF-16 is still a property list.
  if (looksLikePropertyList(text))
    return parsePropertyList(text, table, error);
  return OldStyleParser(text).parse(table, error);
}

bool readWhole(const fs::path& path, std::string* bytes, std::string* error) {
  std::error_code code;
  auto size = fs::file_size(path, code);
  if (code)
    return fail(error, "cannot read " + path.string() + ": " + code.message());
  if (size > kLargestFile)
    return fail(error, path.string() + " is " + std::to_string(size) +
                           " bytes; a strings file of more than 16 MB is not read");
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return fail(error, "cannot read " + path.string() + ": it cannot be opened");
  std::ostringstream contents;
  contents << in.rdbuf();
  if (!in && !in.eof())
    return fail(error, "cannot read " + path.string());
  *bytes = contents.str();
  return true;
}

}  // namespace

std::optional<AppStrings> AppStrings::parse(std::string_view bytes,
                                            const std::string& name,
                                            std::string* error) {
  AppStrings strings;
  std::string why;
  if (!parseInto(bytes, &strings.table_, &why)) {
    fail(error, name + ": " + why);
    return std::nullopt;
  }
  strings.source_ = name;
  return strings;
}

std::optional<AppStrings> AppStrings::load(const std::string& path, std::string* error) {
  std::error_code code;
  auto status = fs::status(path, code);
  if (code) {
    fail(error, "cannot read the strings " + path + ": " + code.message());
    return std::nullopt;
  }
  std::vector<fs::path> files;
  if (fs::is_directory(status)) {
    for (const auto& entry : fs::directory_iterator(path, code)) {
      if (entry.path().extension() == ".strings" && entry.is_regular_file(code))
        files.push_back(entry.path());
    }
    if (code) {
      fail(error, "cannot list the strings folder " + path + ": " + code.message());
      return std::nullopt;
    }
    if (files.empty()) {
      fail(error, "the strings folder " + path + " holds no .strings file");
      return std::nullopt;
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      bool aFirst = a.filename() == "Localizable.strings";
      bool bFirst = b.filename() == "Localizable.strings";
      return aFirst != bFirst ? aFirst : a.filename() < b.filename();
    });
  } else if (fs::is_regular_file(status)) {
    files.push_back(path);
  } else {
    fail(error, "the strings " + path + " are neither a file nor a folder");
    return std::nullopt;
  }

  AppStrings strings;
  strings.source_ = path;
  for (const auto& file : files) {
    std::string bytes, why;
    if (!readWhole(file, &bytes, error))
      return std::nullopt;
    if (!parseInto(bytes, &strings.table_, &why)) {
      fail(error, file.string() + ": " + why);
      return std::nullopt;
    }
  }
  return strings;
}

std::optional<std::string> AppStrings::lookup(const std::string& key) const {
  auto it = table_.find(key);
  if (it == table_.end())
    return std::nullopt;
  return it->second;
}

std::string formatLocalized(std::string_view format,
                            const std::vector<std::string>& args,
                            std::size_t* missing) {
  std::string out;
  std::size_t next = 0;
  std::size_t highestMissing = 0;
  auto argument = [&](std::size_t number) {  // from 1
    if (number >= 1 && number <= args.size())
      out += args[number - 1];
    else
      highestMissing = std::max(highestMissing, number);
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (format[i + 1] == '@') {
      argument(++next);
      ++i;
    } else {
      // "%n$@"
      std::size_t j = i + 1;
      std::size_t number = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9' && number < 1000)
        number = number * 10 + static_cast<std::size_t>(format[j++] - '0');
      if (j > i + 1 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@' &&
          number > 0) {
        argument(number);
        i = j + 1;
      } else {
        out += c;
      }
    }
  }
  if (missing)
    *missing = highestMissing;
  return out;
}

}  // namespace device
