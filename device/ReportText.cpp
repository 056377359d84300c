#include "device/ReportText.h"

#include <cstdint>

namespace device {

namespace {

using nlohmann::json;

// A key as one step of a JSON pointer.
std::string pointerStep(const std::string& key) {
  std::string step = "/";
  for (char c : key) {
    if (c == '~')
      step += "~0";
    else if (c == '/')
      step += "~1";
    else
      step += c;
  }
  return step;
}

// Walks a JSON document's text, noting each number's text under its pointer.
// Strings (keys included) are decoded by nlohmann-json; anything unexpected
// ends the walk. Values away from the pointer `under` are only stepped over.
class NumberTextScanner {
 public:
  NumberTextScanner(std::string_view text, NumberTexts& texts, std::string_view under)
      : text_(text), texts_(texts), under_(under) {}

  bool value(const std::string& at, int depth) {
    // Noted: at or under `under_`, or on the way to it.
    const bool noted = at.size() <= under_.size()
                           ? under_.compare(0, at.size(), at) == 0 &&
                                 (at.size() == under_.size() || under_[at.size()] == '/')
                           : at.compare(0, under_.size(), under_) == 0 && at[under_.size()] == '/';
    return walk(noted ? &at : nullptr, depth);
  }

  // Whether only white space is left.
  bool atEnd() {
    skipSpace();
    return at_ == text_.size();
  }

 private:
  // The value at the pointer `at`; with none, stepped over, noting nothing
  // (keys not decoded, no pointer made).
  bool walk(const std::string* at, int depth) {
    // Deeper than any payload that fits the device's size limit goes.
    if (depth > 1024)
      return false;
    skipSpace();
    if (at_ >= text_.size())
      return false;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      skipSpace();
      if (peek('}'))
        return true;
      for (;;) {
        skipSpace();
        std::string key;
        if (!string(at ? &key : nullptr))
          return false;
        skipSpace();
        if (!peek(':'))
          return false;
        if (!(at ? value(*at + pointerStep(key), depth + 1) : walk(nullptr, depth + 1)))
          return false;
        skipSpace();
        if (peek(','))
          continue;
        return peek('}');
      }
    }
    if (c == '[') {
      ++at_;
      skipSpace();
      if (peek(']'))
        return true;
      for (std::size_t index = 0;; ++index) {
        if (!(at ? value(*at + "/" + std::to_string(index), depth + 1) : walk(nullptr, depth + 1)))
          return false;
        skipSpace();
        if (peek(','))
          continue;
        return peek(']');
      }
    }
    if (c == '"')
      return string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = at_;
      while (at_ < text_.size() && isNumberCharacter(text_[at_]))
        ++at_;
      if (at)
        texts_[*at] = std::string(text_.substr(start, at_ - start));
      return true;
    }
    // true, false or null.
    std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= 'a' && text_[at_] <= 'z')
      ++at_;
    return at_ > start;
  }

  static bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Steps over `c` when it is next.
  bool peek(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool string(std::string* decoded) {
    if (!peek('"'))
      return false;
    std::size_t start = at_ - 1;
    while (at_ < text_.size() && text_[at_] != '"')
      at_ += text_[at_] == '\\' ? 2 : 1;
    if (!peek('"'))
      return false;
    if (!decoded)
      return true;
    // Printable ASCII without an escape is its own decoding.
    bool plain = true;
    for (std::size_t i = start + 1; plain && i + 1 < at_; ++i)
      plain = text_[i] >= 0x20 && text_[i] < 0x7f && text_[i] != '\\';
    if (plain) {
      decoded->assign(text_.substr(start + 1, at_ - start - 2));
      return true;
    }
    json key = json::parse(text_.substr(start, at_ - start), nullptr, false);
    if (!key.is_string())
      return false;
    *decoded = key.get<std::string>();
    return true;
  }

  std::string_view text_;
  NumberTexts& texts_;
  std::string_view under_;
  std::size_t at_ = 0;
};

// Whether the number `value` is what `text` writes: the same kind and value.
bool writes(const std::string& text, const json& value) {
  json written = json::parse(text, nullptr, false);
  if (!written.is_number() || !value.is_number())
    return false;
  // A real, or an integer past 64 signed bits, which the device keeps as a
  // real.
  if (written.is_number_float() ||
      (written.is_number_unsigned() && written.get<std::uint64_t>() > INT64_MAX))
    return value.is_number_float() && value.get<double>() == written.get<double>();
  if (!value.is_number_integer())
    return false;
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= INT64_MAX &&
           static_cast<std::int64_t>(value.get<std::uint64_t>()) == written.get<std::int64_t>();
  return value.get<std::int64_t>() == written.get<std::int64_t>();
}

// Whether some text in `texts` may lie at or under the pointer `at`.
bool mayHoldTexts(const NumberTexts& texts, const std::string& at) {
  auto next = texts.lower_bound(at);
  return next != texts.end() && next->first.compare(0, at.size(), at) == 0;
}

// One serializer for a whole document, writing straight into its text: a
// serializer made for every value (as json::dump makes one) costs more than
// most values take to write.
class TextWriter {
 public:
  explicit TextWriter(std::string& out)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out),
                    ' ',
                    json::error_handler_t::replace) {}
  // `value` in compact form, as json::dump(-1) writes it.
  void compact(const json& value) { serializer_.dump(value, false, false, 0); }
  // A key: as it is when it needs no escape.
  void key(const std::string& key) {
    bool plain = true;
    for (unsigned char c : key)
      plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (!plain) {
      compact(json(key));
      return;
    }
    out_ += '"';
    out_ += key;
    out_ += '"';
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<json> serializer_;
};

// `value`, `depth` levels down, at the pointer `at` (restored on return).
void write(std::string& out,
           TextWriter& writer,
           const json& value,
           const NumberTexts& texts,
           std::string& at,
           int indent,
           int depth) {
  const bool pretty = indent >= 0;
  if (!mayHoldTexts(texts, at)) {
    if (!pretty) {
      writer.compact(value);
      return;
    }
    // nlohmann's own text, its lines moved in to this depth (a JSON text
    // holds no line break but those between its members).
    std::string text = value.dump(indent, ' ', false, json::error_handler_t::replace);
    if (indent > 0 && depth > 0 && text.find('\n') != std::string::npos) {
      const std::string margin(static_cast<std::size_t>(indent * depth), ' ');
      for (char c : text) {
        out += c;
        if (c == '\n')
          out += margin;
      }
    } else {
      out += text;
    }
    return;
  }
  auto newLine = [&](int level) {
    if (pretty) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent * level), ' ');
    }
  };
  const std::size_t atSize = at.size();
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first)
        out += ',';
      first = false;
      newLine(depth + 1);
      writer.key(key);
      out += pretty ? ": " : ":";
      at += pointerStep(key);
      write(out, writer, member, texts, at, indent, depth + 1);
      at.resize(atSize);
    }
    newLine(depth);
    out += '}';
    return;
  }
  if (value.is_array() && !value.empty()) {
    out += '[';
    for (std::size_t index = 0; index < value.size(); ++index) {
      if (index > 0)
        out += ',';
      newLine(depth + 1);
      at += '/';
      at += std::to_string(index);
      write(out, writer, value[index], texts, at, indent, depth + 1);
      at.resize(atSize);
    }
    newLine(depth);
    out += ']';
    return;
  }
  if (value.is_number()) {
    auto text = texts.find(at);
    if (text != texts.end() && writes(text->second, value)) {
      out += text->second;
      return;
    }
  }
  writer.compact(value);
}

}  // namespace

NumberTexts numberTextsOf(std::string_view document,
                          const std::string& prefix,
                          std::string_view under) {
  NumberTexts texts;
  NumberTextScanner scanner(document, texts, under.empty() ? std::string_view(prefix) : under);
  if (!scanner.value(prefix, 0) || !scanner.atEnd())
    return {};
  return texts;
}

std::string dumpWithNumberTexts(const json& value, const NumberTexts& texts, int indent) {
  std::string out;
  std::string at;
  TextWriter writer(out);
  write(out, writer, value, texts, at, indent, 0);
  return out;
}

std::string reportText(const json& report, std::string_view payload) {
  return dumpWithNumberTexts(report, numberTextsOf(payload, "/userInfo"), 2);
}

}  // namespace device
