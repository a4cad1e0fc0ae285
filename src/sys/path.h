// Lexical path handling and the current directory, for naming the log file.
#pragma once

#include <string>
#include <string_view>

namespace brimlet {

// Lexical clean-up of a path: runs of "/" become one, "." elements go, ".."
// removes the element before it, a leading "/.." is dropped.
std::string CleanPath(std::string_view path);

// path itself when absolute, else wd + "/" + path; cleaned either way.
std::string AbsolutePath(std::string_view path, std::string_view wd);

// $PWD when absolute and naming the current directory, else getcwd(), else "".
std::string WorkingDirectory();

}  // namespace brimlet
