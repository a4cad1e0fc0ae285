// The forms of package names, versions and releases, in the names given on
// the command line and in apt's answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace brimlet {

// The architecture this program was built for, as dpkg names it ("amd64"),
// or empty when it is none dpkg knows: as apt's native architecture is the
// one apt was built for, the machine's own.
std::string_view BuiltArchitecture();

// Refuses the first name that is not a package name, optionally followed by
// ":ARCH" and then by "=VERSION" or "/RELEASE"; the report line names it, and
// for a name that begins with '-' ends with what dashHint (when given) says
// of it: the command line, not this file, knows the program's flags. Then
// refuses two names that ask for the same package (name and ":ARCH", the
// ":ARCH" of nativeArch, the architecture apt installs for, counting as
// none) at different versions or releases, or once with and once without;
// the report line names both. Run before any command, so that apt never
// reads a name as an option or a pattern, nor picks one of two versions
// asked for.
Expected<void> CheckNames(const std::vector<std::string>& names,
                          std::string (*dashHint)(std::string_view name) = nullptr,
                          std::string_view nativeArch = BuiltArchitecture());

// Lower-case letters, digits, '+', '-' and '.', beginning with a letter or digit.
bool IsPackageName(std::string_view s);

// Letters, digits, '.', '+', '~', '-' and ':', beginning with a letter or digit.
bool IsVersion(std::string_view s);

// A package name, with ":ARCH" when apt names a package of another architecture.
bool IsNameWithArch(std::string_view s);

// The package name of a name as given: without its ":ARCH", "=VERSION" or
// "/RELEASE" part.
std::string_view PackageNameOf(std::string_view name);

// The ":ARCH" part of a name as given, colon included, or empty.
std::string_view ArchOf(std::string_view name);

}  // namespace brimlet
