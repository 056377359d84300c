// Reading the tables of a Markdown file (the README), for tests that check
// that what it says is what the code does. Header-only; pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The rows of the table after the line `heading` in `text` (the first, or
// the one `skip` tables further), each a list of its cells without the white
// space around them; the header row and the separator row are left out.
// Empty when there is no such line or no such table after it before the
// next heading.
inline std::vector<std::vector<std::string>> markdownTableAfter(std::string_view text,
                                                                std::string_view heading,
                                                                int skip = 0) {
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  bool found = false;
  bool inTable = false;
  int tableLine = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!found) {
      found = line == heading;
      continue;
    }
    if (line.rfind("#", 0) == 0)
      break;
    if (line.rfind("|", 0) != 0) {
      if (inTable && skip-- == 0)
        break;
      inTable = false;
      tableLine = 0;
      continue;
    }
    inTable = true;
    if (skip > 0)
      continue;
    if (++tableLine <= 2)
      continue;  // the header and the separator
    std::vector<std::string> cells;
    line.remove_prefix(1);
    if (!line.empty() && line.back() == '|')
      line.remove_suffix(1);
    while (true) {
      std::size_t bar = line.find('|');
      std::string_view cell = line.substr(0, bar);
      while (!cell.empty() && cell.front() == ' ')
        cell.remove_prefix(1);
      while (!cell.empty() && cell.back() == ' ')
        cell.remove_suffix(1);
      cells.emplace_back(cell);
      if (bar == std::string_view::npos)
        break;
      line.remove_prefix(bar + 1);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The texts between backticks in `cell`, in order.
inline std::vector<std::string> codeSpans(std::string_view cell) {
  std::vector<std::string> spans;
  for (std::size_t open = cell.find('`'); open != std::string_view::npos;) {
    std::size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos)
      break;
    spans.emplace_back(cell.substr(open + 1, close - open - 1));
    open = cell.find('`', close + 1);
  }
  return spans;
}

}  // namespace test_support
