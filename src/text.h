// Cutting apt's text into trimmed lines and fields.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// Removes the leading and trailing Unicode white space, read as UTF-8; a
// byte that begins no valid sequence is not white space.
std::string_view Trim(std::string_view s);

// A line and its trimmed fields; both view into the text that was split.
struct SplitLine {
  std::string_view Line;
  std::vector<std::string_view> Words;
};

// Cuts line at the first numWords-1 occurrences of delimiter.
SplitLine GetSplitLine(std::string_view line, std::string_view delimiter, int numWords);

// One SplitLine for each line (cut at "\n") that is not empty after trimming.
std::vector<SplitLine> GetSplitLines(std::string_view paragraph, std::string_view delimiter,
                                     int numWords);

bool ArrContainsString(const std::vector<std::string>& arr, std::string_view element);

// GetSplitLine into caller-provided storage, so hot loops allocate nothing:
// fills at most out.size() trimmed fields and returns how many it filled.
// An empty delimiter never matches; an empty out receives nothing.
size_t SplitFields(std::string_view line, std::string_view delimiter,
                   std::span<std::string_view> out);

// Calls f with each line of paragraph (cut at "\n"), trimmed, skipping the
// ones that are empty after trimming; the lines GetSplitLines would split.
template <typename F>
void ForEachTrimmedLine(std::string_view paragraph, F&& f) {
  size_t start = 0;
  while (start <= paragraph.size()) {
    size_t end = paragraph.find('\n', start);
    if (end == std::string_view::npos) end = paragraph.size();
    std::string_view line = Trim(paragraph.substr(start, end - start));
    if (!line.empty()) f(line);
    start = end + 1;
  }
}

}  // namespace brimlet
