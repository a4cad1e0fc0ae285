#include "names.h"

#include <algorithm>
#include <map>

#include "format.h"

namespace brimlet {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isLowerAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A non-empty text whose first byte is alnum and whose every byte passes rest.
template <typename First, typename Rest>
bool isWord(std::string_view s, First first, Rest rest) {
  if (s.empty() || !first(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return rest(static_cast<unsigned char>(c)); });
}

// An architecture such as amd64, i386 or any.
bool isArch(std::string_view s) {
  return isWord(s, isLowerAlnum, [](unsigned char c) { return isLowerAlnum(c) || c == '-'; });
}

// A release name, suite or version number such as bookworm-backports or 12.5.
bool isRelease(std::string_view s) {
  return isWord(s, isAlnum,
                [](unsigned char c) { return isAlnum(c) || c == '.' || c == '+' || c == '~' || c == '_' || c == '-'; });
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

// A name without the ":ARCH" of the native architecture, which apt reads as
// the name without one.
std::string withoutNativeArch(std::string_view name, std::string_view native) {
  const std::string_view arch = ArchOf(name);
  std::string out(name);
  if (!native.empty() && arch.size() == native.size() + 1 && arch.substr(1) == native)
    out.erase(PackageNameOf(name).size(), arch.size());
  return out;
}

// Refuses the first name that asks for a package already asked for in
// another way.
Expected<void> checkOnePerPackage(const std::vector<std::string>& names, std::string_view native) {
  std::map<std::string, std::string_view> first;  // by package name and ":ARCH"
  for (const std::string& name : names) {
    const std::string plain = withoutNativeArch(name, native);
    std::string package(PackageNameOf(plain));
    package += ArchOf(plain);
    auto [at, added] = first.emplace(package, name);
    if (!added && withoutNativeArch(at->second, native) != plain) {
      // The package as the first name gave it.
      const std::string asked = std::string(PackageNameOf(at->second)) + std::string(ArchOf(at->second));
      return FailLine(
          Sprintf("Package names '%s' and '%s' ask for package '%s' at different versions or releases: "
                  "give each package once.",
                  at->second, name, asked));
    }
  }
  return {};
}

}  // namespace

std::string_view BuiltArchitecture() {
#if defined(__x86_64__) && defined(__ILP32__)
  return "x32";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "i386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  return "armhf";
#elif defined(__arm__)
  return "armel";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "";
#endif
}

Expected<void> CheckNames(const std::vector<std::string>& names, std::string (*dashHint)(std::string_view name),
                          std::string_view nativeArch) {
  for (const std::string& name : names) {
    // A leading dash would reach apt-cache as an option of its own.
    if (!name.empty() && name[0] == '-')
      return FailLine(Sprintf("Invalid package name '%s': a package name cannot begin with '-'.%s", name,
                              dashHint != nullptr ? dashHint(name) : std::string()));
    if (!isNameAsGiven(name)) {
      return FailLine(
          Sprintf("Invalid package name %q: a name is a package name of lower-case letters, digits, "
                  "'+', '-' and '.' that begins with a letter or digit, optionally followed by ':ARCH' "
                  "and then by '=VERSION' or '/RELEASE'.",
                  name));
    }
  }
  return checkOnePerPackage(names, nativeArch);
}

bool IsPackageName(std::string_view s) {
  return isWord(s, isLowerAlnum, [](unsigned char c) { return isLowerAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool IsVersion(std::string_view s) {
  return isWord(s, isAlnum,
                [](unsigned char c) { return isAlnum(c) || c == '.' || c == '+' || c == '~' || c == '-' || c == ':'; });
}

bool IsNameWithArch(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return IsPackageName(s);
  return IsPackageName(s.substr(0, colon)) && isArch(s.substr(colon + 1));
}

std::string_view PackageNameOf(std::string_view name) {
  return name.substr(0, std::min(name.find_first_of(":=/"), name.size()));
}

std::string_view ArchOf(std::string_view name) {
  const std::string_view rest = name.substr(PackageNameOf(name).size());
  if (!rest.starts_with(':')) return {};
  return rest.substr(0, std::min(rest.find_first_of("=/"), rest.size()));
}

}  // namespace brimlet
