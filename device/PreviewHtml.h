// Writing the preview page's HTML: escaping text, the file:// URLs the page
// may hold, and a writer that puts markup and escaped text
// together. Pure functions and a plain value; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace device {

// `text` safe to put between tags and inside a quoted attribute: & < > " '
// become character references, control characters other than tab and line
// feed and bytes that are not UTF-8 become U+FFFD.
std::string htmlEscape(std::string_view text);

namespace preview_html {

// "file://" + `path` with every byte but unreserved characters and '/'
// percent-encoded, so that the URL holds no quote, blank or markup character
// whatever the file is called.
std::string fileURL(const std::string& path);

// A page being written: markup as given, text escaped.
class Page {
 public:
  void raw(std::string_view markup) { out_ += markup; }
  void text(std::string_view text) { out_ += htmlEscape(text); }
  // <tag attributes>escaped text</tag>, or nothing when `content` is empty.
  void element(std::string_view tag, std::string_view attributes, const std::string& content) {
    if (content.empty())
      return;
    out_ += '<';
    out_ += tag;
    if (!attributes.empty()) {
      out_ += ' ';
      out_ += attributes;
    }
    out_ += '>';
    text(content);
    out_ += "</";
    out_ += tag;
    out_ += '>';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace preview_html

}  // namespace device
