// Cutting apt's text into trimmed lines and fields, and the Unicode
// character classes that text handling needs.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brimlet {

// Removes the leading and trailing Unicode white space, read as UTF-8; a
// byte that begins no valid sequence is not white space.
std::string_view Trim(std::string_view s);

// Whether a code point is printable: of the general categories L, M, N, P or
// S, or the ASCII space. The table is generated (text_tables.cpp).
bool IsPrint(char32_t r);

// Cuts line at the first out.size()-1 occurrences of delimiter (leftmost
// first, never overlapping) into caller-provided storage, so hot loops
// allocate nothing: fills out with the trimmed fields, views into line, and
// returns how many it filled. An empty delimiter never matches; an empty out
// receives nothing.
size_t SplitFields(std::string_view line, std::string_view delimiter, std::span<std::string_view> out);

// Calls f with each line of paragraph (cut at "\n"), trimmed, skipping the
// ones that are empty after trimming. A carriage return alone divides nothing.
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
