// Cutting apt's text into trimmed lines and fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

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

}  // namespace common
