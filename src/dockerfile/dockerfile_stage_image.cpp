// The release an image reference names: the official debian and ubuntu
// images by tag, any other image by a tag part that is a code name; the
// architecture of a --platform and of the architectures' own repositories.
// The aliases are those of January 2027, as dockerfile_stage.h says.
#include <algorithm>
#include <array>
#include <cctype>

#include "dockerfile_stage_internal.h"

namespace brimlet::stage {

namespace {

// Reads from the text of an image reference which Debian or Ubuntu release it names and, where the
// repository shows it, the architecture. ReadImageRelease cuts the reference into registry,
// repository and tag, hands a Docker Hub debian or ubuntu to officialTag, and searches the
// dash-separated parts of other tags for a code name. Both ways end in the same release table, and
// an empty unknown in the result means that the release was told. The checks of platforms, stamps
// and hosts further down stand alone, and nothing keeps state between calls.
struct Release {
  std::string_view distribution;
  std::string_view codename;
  std::string_view number;  // "" for sid
};

// The releases with official images, oldest first.
constexpr std::array<Release, 23> kReleases = {{
    {"debian", "wheezy", "7"},       {"debian", "jessie", "8"},       {"debian", "stretch", "9"},
    {"debian", "buster", "10"},      {"debian", "bullseye", "11"},    {"debian", "bookworm", "12"},
    {"debian", "trixie", "13"},      {"debian", "forky", "14"},       {"debian", "duke", "15"},
    {"debian", "sid", ""},           {"ubuntu", "trusty", "14.04"},   {"ubuntu", "xenial", "16.04"},
    {"ubuntu", "bionic", "18.04"},   {"ubuntu", "focal", "20.04"},    {"ubuntu", "jammy", "22.04"},
    {"ubuntu", "kinetic", "22.10"},  {"ubuntu", "lunar", "23.04"},    {"ubuntu", "mantic", "23.10"},
    {"ubuntu", "noble", "24.04"},    {"ubuntu", "oracular", "24.10"}, {"ubuntu", "plucky", "25.04"},
    {"ubuntu", "questing", "25.10"}, {"ubuntu", "resolute", "26.04"},
}};

// Each codename here must also stand in kReleases, because officialTag dereferences what
// byCodename returns for it without a check.
struct Alias {
  std::string_view distribution;
  std::string_view alias;
  std::string_view codename;
};

// What each alias tag names in January 2027 (dockerfile_stage.h says why).
constexpr std::array<Alias, 9> kAliases = {{
    {"debian", "latest", "trixie"},
    {"debian", "stable", "trixie"},
    {"debian", "oldstable", "bookworm"},
    {"debian", "oldoldstable", "bullseye"},
    {"debian", "testing", "forky"},
    {"debian", "unstable", "sid"},
    {"debian", "experimental", "sid"},
    {"debian", "rc-buggy", "sid"},
    {"ubuntu", "latest", "resolute"},
}};

// The official images' own repositories for one architecture each.
struct ArchRepository {
  std::string_view repository;
  std::string_view architecture;
};
constexpr std::array<ArchRepository, 9> kArchRepositories = {{
    {"amd64", "amd64"},
    {"arm32v5", "armel"},
    {"arm32v7", "armhf"},
    {"arm64v8", "arm64"},
    {"i386", "i386"},
    {"mips64le", "mips64el"},
    {"ppc64le", "ppc64el"},
    {"riscv64", "riscv64"},
    {"s390x", "s390x"},
}};

// The match is exact and covers both distributions, so a caller that wants one of them must
// compare r->distribution itself. The result points into the constant table, which lets two
// results be compared by address.
const Release* byCodename(std::string_view s) {
  for (const Release& r : kReleases)
    if (r.codename == s) return &r;
  return nullptr;
}

// An empty string does not count as digits; that is how byNumber refuses "12." and isDate refuses
// "20240926.".
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A release number with its point release: "12", "12.7", "24.04", "22.04.4".
const Release* byNumber(std::string_view distribution, std::string_view s) {
  for (const Release& r : kReleases) {
    // sid's empty number is skipped because every string starts with "": an empty tag part would
    // otherwise be read as sid.
    if (r.distribution != distribution || r.number.empty() || !s.starts_with(r.number)) continue;
    const std::string_view rest = s.substr(r.number.size());
    // The number must end the string or be followed by a dot and digits. "12.7" leaves ".7" and is
    // bookworm, "120" leaves "0" and "13.x" leaves ".x", and both are refused.
    if (rest.empty() || (rest[0] == '.' && allDigits(rest.substr(1)))) return &r;
  }
  return nullptr;
}

// A dated build of an image: 20240926, 20240904.1.
bool isDate(std::string_view s) {
  const size_t dot = s.find('.');
  const std::string_view date = s.substr(0, dot);
  // Only the form is checked, eight digits and perhaps a dot with more digits, not whether the
  // month and day exist.
  return date.size() == 8 && allDigits(date) && (dot == std::string_view::npos || allDigits(s.substr(dot + 1)));
}

// Returns at least one part, even for an empty tag, so parts[0] can be read without a check. Empty
// parts are kept: "a--b" gives "a", "" and "b". The parts are views into tag and live no longer
// than its text.
std::vector<std::string_view> splitDashes(std::string_view tag) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t dash = tag.find('-', at);
    parts.push_back(tag.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) return parts;
    at = dash + 1;
  }
}

// The values follow the order of ImageRelease's fields; all are strings, so a field moved there
// would be filled wrongly without a compile error.
ImageRelease of(const Release& r) { return {std::string(r.distribution), std::string(r.codename), "", "", ""}; }

// An official image's tag: RELEASE[-slim|-backports|-DATE...], RELEASE a code
// name, a number or an alias.
ImageRelease officialTag(std::string_view distribution, std::string_view tag) {
  ImageRelease out;
  for (const Alias& a : kAliases) {
    if (a.distribution != distribution) continue;
    // The dash is required so that an alias matches only as a whole part of the tag.
    if (tag != a.alias && !tag.starts_with(std::string(a.alias) + "-")) continue;
    const std::string_view rest = tag.substr(a.alias.size());
    bool plain = true;
    // For "stable-slim" rest is "-slim" and the part tested is "slim". A bare alias leaves rest
    // empty, where substr(1) would throw; the one empty part it then yields is accepted by
    // rest.empty().
    for (std::string_view p : splitDashes(rest.empty() ? rest : rest.substr(1)))
      plain = plain && (rest.empty() || p == "slim" || p == "backports" || isDate(p));
    if (!plain) continue;
    out = of(*byCodename(a.codename));
    out.alias = std::string(a.alias);
    return out;
  }
  const std::vector<std::string_view> parts = splitDashes(tag);
  const Release* r = byCodename(parts[0]);
  // A code name of the other distribution does not count, so debian:noble ends as unknown instead
  // of as Ubuntu's noble.
  if (r != nullptr && r->distribution != distribution) r = nullptr;
  if (r == nullptr) r = byNumber(distribution, parts[0]);
  if (r != nullptr) {
    // One suffix that is not known drops the release: bookworm-20240926-slim passes,
    // bookworm-extra does not.
    for (size_t i = 1; i < parts.size(); ++i)
      if (parts[i] != "slim" && parts[i] != "backports" && !isDate(parts[i])) r = nullptr;
  }
  if (r != nullptr) return of(*r);
  if (tag == "rolling" || tag == "devel")
    out.unknown = "its tag moves to a new release every six months; name the release";
  else
    out.unknown = "its tag names no release";
  return out;
}

}  // namespace

ImageRelease ReadImageRelease(std::string_view image) {
  ImageRelease out;
  if (image == "scratch") {
    out.unknown = "it is an empty image, without apt";
    return out;
  }
  // The digest is cut off first, since the colon in "@sha256:" would otherwise be taken for the
  // start of a tag.
  const size_t atSign = image.find('@');
  const std::string_view name = image.substr(0, atSign);
  const size_t lastSlash = name.rfind('/');
  // Searching from the last slash keeps a registry's port from being read as a tag: in
  // localhost:5000/tools the first colon belongs to the host.
  const size_t colon = name.find(':', lastSlash == std::string_view::npos ? 0 : lastSlash);
  std::string_view repository = name.substr(0, colon);
  const bool tagged = colon != std::string_view::npos;
  const std::string_view tag = tagged ? name.substr(colon + 1) : std::string_view("latest");
  // The registry: a first part with a dot or a port, or localhost.
  const size_t firstSlash = repository.find('/');
  bool hub = true;
  if (firstSlash != std::string_view::npos) {
    const std::string_view host = repository.substr(0, firstSlash);
    if (host.find_first_of(".:") != std::string_view::npos || host == "localhost") {
      // A first part that is no host, such as myorg in myorg/base, is a Docker Hub account and
      // leaves hub true. For another registry hub turns false, so its library/debian is not
      // treated as the official image.
      hub = host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
      repository = repository.substr(firstSlash + 1);
    }
  }
  std::string_view path = repository;
  if (hub && path.starts_with("library/")) path.remove_prefix(8);
  std::string architecture;
  if (hub) {
    for (const ArchRepository& a : kArchRepositories) {
      if (path.starts_with(std::string(a.repository) + "/")) {
        architecture = std::string(a.architecture);
        path.remove_prefix(a.repository.size() + 1);
        break;
      }
    }
  }
  if (hub && (path == "debian" || path == "ubuntu")) {
    // Without this check the tag would default to "latest" and name a release the digest may not
    // hold. With a tag beside the digest, the tag decides.
    if (!tagged && atSign != std::string_view::npos) {
      out.unknown = "a digest alone does not say which release it is";
      return out;
    }
    out = officialTag(path, tag);
    if (out.unknown.empty()) out.architecture = architecture;
    return out;
  }
  // Any other image: a tag part that is a code name, as in 3.12-slim-bookworm.
  const Release* found = nullptr;
  for (std::string_view part : splitDashes(tag)) {
    const Release* r = byCodename(part);
    if (r == nullptr) continue;
    // The same code name twice gives the same table entry and is no conflict; only two different
    // releases are.
    if (found != nullptr && found != r) {
      out.unknown = "its tag names two releases";
      return out;
    }
    found = r;
  }
  if (found == nullptr) {
    out.unknown = "its tag names no Debian or Ubuntu release";
    return out;
  }
  out = of(*found);
  out.architecture = architecture;
  return out;
}

// The comparison ignores ASCII case but needs the whole value, so each variant has its own row;
// linux/arm64/v9 gives "".
std::string PlatformArchitecture(std::string_view platform) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kPlatforms = {{
      {"linux/amd64", "amd64"},
      {"linux/amd64/v2", "amd64"},
      {"linux/amd64/v3", "amd64"},
      {"linux/amd64/v4", "amd64"},
      {"linux/386", "i386"},
      {"linux/arm64", "arm64"},
      {"linux/arm64/v8", "arm64"},
      {"linux/arm", "armhf"},
      {"linux/arm/v7", "armhf"},
      // Debian has no port for ARMv6; its armel (ARMv5) is what runs there.
      {"linux/arm/v6", "armel"},
      {"linux/arm/v5", "armel"},
      {"linux/ppc64le", "ppc64el"},
      {"linux/s390x", "s390x"},
      {"linux/riscv64", "riscv64"},
      {"linux/mips64le", "mips64el"},
      {"linux/loong64", "loong64"},
      {"linux/ppc64", "ppc64"},
  }};
  std::string p;
  for (char c : platform) p.push_back(dockerfile::LowerAscii(c));
  for (const auto& [name, arch] : kPlatforms)
    if (p == name) return std::string(arch);
  return "";
}

// Tests the form only, not a list of known ports: up to 32 lower-case letters, digits and dashes,
// with no dash in front, so that an option is not taken for a name.
bool IsArchitectureName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool IsStamp(std::string_view s) {
  if (s.size() < 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    const char c = s[i];
    // Position 8 must be T, position 15 must be Z and the other fourteen must be digits. What
    // follows the sixteenth byte is not looked at.
    const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return true;
}

bool IsOfficialHost(std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(dockerfile::LowerAscii(c));
  static constexpr std::array<std::string_view, 13> kHosts = {
      "deb.debian.org",         "security.debian.org",       "ftp.debian.org",
      "httpredir.debian.org",   "cdn-fastly.deb.debian.org", "snapshot.debian.org",
      "archive.debian.org",     "security-cdn.debian.org",   "archive.ubuntu.com",
      "security.ubuntu.com",    "ports.ubuntu.com",          "snapshot.ubuntu.com",
      "old-releases.ubuntu.com"};
  if (std::find(kHosts.begin(), kHosts.end(), h) != kHosts.end()) return true;
  // The country mirrors: ftp.de.debian.org, de.archive.ubuntu.com.
  if (h.starts_with("ftp.") && h.ends_with(".debian.org")) return true;
  // The leading dots make the suffix begin at a label: de.archive.ubuntu.com matches,
  // myarchive.ubuntu.com does not.
  return h.ends_with(".archive.ubuntu.com") || h.ends_with(".ports.ubuntu.com");
}

}  // namespace brimlet::stage
