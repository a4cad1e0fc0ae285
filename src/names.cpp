#include "names.h"

#include <algorithm>

#include "format.h"

namespace brimlet {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isLowerAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A non-empty text whose first byte is alnum and whose every byte passes rest.
template <typename First, typename Rest>
bool isWord(std::string_view s, First first, Rest rest) {
  if (s.empty() || !first(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return rest(static_cast<unsigned char>(c)); });
}

// An architecture such as amd64, i386 or any.
bool isArch(std::string_view s) {
  return isWord(s, isLowerAlnum, [](unsigned char c) { return isLowerAlnum(c) || c == '-'; });
}

// A release name, suite or version number such as bookworm-backports or 12.5.
bool isRelease(std::string_view s) {
  return isWord(s, isAlnum, [](unsigned char c) {
    return isAlnum(c) || c == '.' || c == '+' || c == '~' || c == '_' || c == '-';
  });
}

// A package name, optionally followed by ":ARCH" and then by "=VERSION" or
// "/RELEASE".
bool isNameAsGiven(std::string_view rest) {
  size_t end = 0;
  while (end < rest.size() && rest[end] != ':' && rest[end] != '=' && rest[end] != '/') ++end;
  if (!IsPackageName(rest.substr(0, end))) return false;
  rest.remove_prefix(end);
  if (rest.starts_with(':')) {
    end = 1;
    while (end < rest.size() && rest[end] != '=' && rest[end] != '/') ++end;
    if (!isArch(rest.substr(1, end - 1))) return false;
    rest.remove_prefix(end);
  }
  if (rest.starts_with('=')) return IsVersion(rest.substr(1));
  if (rest.starts_with('/')) return isRelease(rest.substr(1));
  return rest.empty();
}

}  // namespace

Expected<void> CheckNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // A leading dash would reach apt-cache as an option of its own.
    if (!name.empty() && name[0] == '-')
      return FailLine(
          Sprintf("Invalid package name '%s': a package name cannot begin with '-'.", name));
    if (!isNameAsGiven(name)) {
      return FailLine(Sprintf(
          "Invalid package name %q: a name is a package name of lower-case letters, digits, "
          "'+', '-' and '.' that begins with a letter or digit, optionally followed by ':ARCH' "
          "and then by '=VERSION' or '/RELEASE'.",
          name));
    }
  }
  return {};
}

bool IsPackageName(std::string_view s) {
  return isWord(s, isLowerAlnum, [](unsigned char c) {
    return isLowerAlnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool IsVersion(std::string_view s) {
  return isWord(s, isAlnum, [](unsigned char c) {
    return isAlnum(c) || c == '.' || c == '+' || c == '~' || c == '-' || c == ':';
  });
}

bool IsNameWithArch(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return IsPackageName(s);
  return IsPackageName(s.substr(0, colon)) && isArch(s.substr(colon + 1));
}

std::string_view BaseName(std::string_view name) {
  return name.substr(0, std::min(name.find_first_of(":=/"), name.size()));
}

}  // namespace brimlet
