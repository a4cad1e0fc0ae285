/*
 * Works out which Debian and Ubuntu archives a request means and writes the text apt needs to use
 * them. Release names, stamps, base URIs and a machine's apt settings are parsed first.
 * ReleaseSources then writes new source lines for a named release, while SnapshotMachineSources
 * rewrites a machine's own sources files to a dated snapshot, both through the same option and URI
 * helpers. RootAptConfig and MinimalStatus produce the configuration and dpkg status text for a
 * separate apt root. Parsing hands around string_views into the input, so that text must outlive
 * them.
 */
#include "archive.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "format.h"

namespace brimlet {

namespace {

// FindRelease matches name and number exactly and in lower case, so sid is found both as "sid" and
// as "unstable". The codename is what ends up in suite names.
struct ReleaseEntry {
  std::string_view name;
  std::string_view number;  // empty for a release known by name alone
  Distribution distribution;
  std::string_view codename;
};

// The releases whose archives serve packages, oldest first per distribution.
constexpr ReleaseEntry kReleases[] = {
    {"bullseye", "11", Distribution::kDebian, "bullseye"},    {"bookworm", "12", Distribution::kDebian, "bookworm"},
    {"trixie", "13", Distribution::kDebian, "trixie"},        {"forky", "14", Distribution::kDebian, "forky"},
    {"sid", "unstable", Distribution::kDebian, "sid"},        {"focal", "20.04", Distribution::kUbuntu, "focal"},
    {"jammy", "22.04", Distribution::kUbuntu, "jammy"},       {"noble", "24.04", Distribution::kUbuntu, "noble"},
    {"plucky", "25.04", Distribution::kUbuntu, "plucky"},     {"questing", "25.10", Distribution::kUbuntu, "questing"},
    {"resolute", "26.04", Distribution::kUbuntu, "resolute"},
};

// Debian's list contains every name in Ubuntu's. ReadArchiveRequest relies on this when no release
// is given and checks against this list alone, so an architecture added to Ubuntu's list has to be
// here as well.
constexpr std::string_view kDebianArchs[] = {"amd64",   "arm64",    "armel",   "armhf",   "i386",
                                             "loong64", "mips64el", "ppc64el", "riscv64", "s390x"};
constexpr std::string_view kUbuntuArchs[] = {"amd64", "arm64", "armhf", "i386", "ppc64el", "riscv64", "s390x"};

// Built from kReleases itself, so the error text follows the table: "bullseye (11), bookworm (12),
// ...".
std::string releaseForms() {
  std::string text;
  for (const ReleaseEntry& r : kReleases) {
    if (!text.empty()) text += ", ";
    text += std::string(r.name) + " (" + std::string(r.number) + ")";
  }
  return text;
}

template <size_t N>
std::string joined(const std::string_view (&items)[N], std::string_view separator) {
  std::string text;
  for (std::string_view item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and text that ends in the separator gives a
// last empty part. Empty text gives one empty part, so the result has at least one element. The
// parts are views into text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return counts as blank at the ends, so lines of a file with CRLF endings compare like
// others.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The words of text, split at blanks.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isBlank(text[at])) ++at;
    const size_t start = at;
    while (at < text.size() && !isBlank(text[at])) ++at;
    // Trailing blanks bring the loop here with start equal to at; the test keeps them from adding
    // an empty word.
    if (at > start) found.push_back(text.substr(start, at - start));
  }
  return found;
}

// True for empty text as well, so a caller has to check the length itself, as IsStamp does.
bool isDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Has no check for overflow or for other characters. IsStamp passes at most four characters that
// isDigits has accepted.
int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end, so January and February
  // belong to the year before. For 1970-01-01 that makes y 1969, era 4 and yoe 369.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year. For 1 January, (153 * 10 + 2) / 5 + 0 is 306, the number of
  // days from 1 March to 31 December.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day zero to 1970-01-01. In the example
  // doe is 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table unchecked. IsStamp tests the month before it
// calls this.
unsigned daysInMonth(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// apt's configuration syntax holds a value between quotation marks.
bool writable(std::string_view value) {
  // The length 5 is given because the set ends in a NUL character; without it the view would stop
  // before that NUL and let one through.
  return value.find_first_of(std::string_view("\"\\\n\r\0", 5)) == std::string_view::npos;
}

// Stops at one character, so "/" stays "/". Callers append their own slash, which keeps bases
// given with and without a trailing slash equal.
std::string withoutSlash(std::string_view uri) {
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  return std::string(uri);
}

// One option of a source, KEY=VALUE (KEY may end in + or -).
std::string_view optionKey(std::string_view option) {
  // An option without '=' is its own key, since find then returns npos and substr takes the whole
  // text. "arch+=amd64" and "arch=amd64" both have the key "arch", so one replaces the other in
  // addOptions.
  std::string_view key = option.substr(0, option.find('='));
  if (!key.empty() && (key.back() == '+' || key.back() == '-')) key.remove_suffix(1);
  return key;
}

// Options in order, a later one replacing an earlier one of its key.
void addOptions(std::vector<std::string>& options, std::string_view more) {
  for (std::string_view option : words(more)) {
    // The replaced option goes and the new one is appended, so it also moves to the end: adding
    // "arch=arm64" to "arch=amd64 lang=en" gives "lang=en arch=arm64".
    std::erase_if(options, [&](const std::string& o) { return optionKey(o) == optionKey(option); });
    options.emplace_back(option);
  }
}

// The closing bracket comes with a blank so that the URI can follow directly. No options give
// empty text, not "[]".
std::string bracketed(const std::vector<std::string>& options) {
  if (options.empty()) return "";
  std::string text = "[";
  for (const std::string& option : options) {
    if (text.size() > 1) text += ' ';
    text += option;
  }
  return text + "] ";
}

std::string snapshotUri(const ArchiveBase& base, std::string_view archive, std::string_view stamp) {
  return withoutSlash(base.uri) + "/" + std::string(archive) + "/" + std::string(stamp) + "/";
}

// The Release file in a snapshot is as old as the snapshot, so its Valid-Until date may have
// passed, and apt would then refuse it. Added last wherever a source moves to a snapshot, so it
// replaces a contrary setting.
constexpr std::string_view kValidUntil = "check-valid-until=no";

// --- Which archive a machine's source URI is.

struct KnownArchive {
  Distribution distribution;
  std::string_view archive;  // debian, debian-security, ubuntu, ubuntu-ports
};

bool endsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

// Tries the configured bases by exact match, then the configured snapshot bases by prefix, and
// last the public host names. The archive name in the result is a view of a string literal, not of
// uri or of the local copy, so it stays valid after return.
std::optional<KnownArchive> knownArchive(std::string_view uri, const ArchiveBases& bases) {
  const std::string bare = withoutSlash(uri);
  // A base that a variable set stands for its archive too.
  const std::pair<const ArchiveBase*, KnownArchive> ownBases[] = {
      {&bases.debian, {Distribution::kDebian, "debian"}},
      {&bases.debianSecurity, {Distribution::kDebian, "debian-security"}},
      {&bases.ubuntu, {Distribution::kUbuntu, "ubuntu"}},
      {&bases.ubuntuPorts, {Distribution::kUbuntu, "ubuntu-ports"}},
  };
  for (const auto& [base, known] : ownBases)
    if (bare == withoutSlash(base->uri)) return known;
  // A snapshot base: BASE/ARCHIVE/STAMP.
  const std::pair<const ArchiveBase*, Distribution> snapshotBases[] = {
      {&bases.debianSnapshot, Distribution::kDebian},
      {&bases.ubuntuSnapshot, Distribution::kUbuntu},
  };
  for (const auto& [base, distribution] : snapshotBases) {
    // The slash at the end of the prefix keeps a base from matching a longer path that merely
    // begins with the same letters.
    const std::string prefix = withoutSlash(base->uri) + "/";
    if (!bare.starts_with(prefix)) continue;
    std::string_view archive = std::string_view(bare).substr(prefix.size());
    // Just the first segment below the base counts; the stamp after it is ignored. A source that
    // already points at a snapshot is thus recognised and can be moved to another stamp.
    archive = archive.substr(0, archive.find('/'));
    for (std::string_view name : {"debian", "debian-security", "ubuntu", "ubuntu-ports"})
      if (archive == name) return KnownArchive{distribution, name};
  }

  // From here the URI is taken apart by hand. One without "://", such as "file:/srv/debian", is no
  // public archive.
  const size_t scheme = bare.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(bare).substr(scheme + 3);
  const size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);

  if (host == "snapshot.debian.org" || host == "snapshot.ubuntu.com") {
    const Distribution distribution = host == "snapshot.debian.org" ? Distribution::kDebian : Distribution::kUbuntu;
    std::string_view inside = path;
    if (distribution == Distribution::kDebian) {
      if (!inside.starts_with("/archive/")) return std::nullopt;
      // Removes "/archive" but keeps the slash behind it, so from here both services have the form
      // "/ARCHIVE/STAMP".
      inside.remove_prefix(8);
    }
    // substr(1) below would throw on an empty path.
    if (inside.empty()) return std::nullopt;
    const std::vector<std::string_view> parts = split(inside.substr(1), '/');
    for (std::string_view name : {"debian", "debian-security", "ubuntu", "ubuntu-ports"})
      if (!parts.empty() && parts[0] == name) return KnownArchive{distribution, name};
    return std::nullopt;
  }
  // This host also serves the security archive from its root, so an empty path is accepted here.
  // It has to come before the general debian.org test, which wants a path.
  if (host == "security.debian.org" && (path.empty() || path == "/debian-security"))
    return KnownArchive{Distribution::kDebian, "debian-security"};
  // The leading dot in the suffix limits the match to real subdomains such as "ftp.de.debian.org";
  // a host like "notdebian.org" does not pass.
  if (host == "debian.org" || endsWith(host, ".debian.org")) {
    if (path == "/debian") return KnownArchive{Distribution::kDebian, "debian"};
    if (path == "/debian-security") return KnownArchive{Distribution::kDebian, "debian-security"};
    return std::nullopt;
  }
  if ((host == "archive.ubuntu.com" || endsWith(host, ".archive.ubuntu.com") || host == "security.ubuntu.com") &&
      path == "/ubuntu")
    return KnownArchive{Distribution::kUbuntu, "ubuntu"};
  if (host == "ports.ubuntu.com" && path == "/ubuntu-ports") return KnownArchive{Distribution::kUbuntu, "ubuntu-ports"};
  return std::nullopt;
}

const ArchiveBase& snapshotBase(const ArchiveBases& bases, Distribution distribution) {
  return distribution == Distribution::kDebian ? bases.debianSnapshot : bases.ubuntuSnapshot;
}

// The same URI often stands in several lines, paragraphs or files. As warnings is shared between
// them, comparing the full text reports it once.
void warnKept(std::vector<std::string>& warnings, std::string_view uri) {
  std::string text = "-snapshot: " + std::string(uri) +
                     " is no Debian or Ubuntu archive and is kept as it is: its versions are today's";
  for (const std::string& w : warnings)
    if (w == text) return;
  warnings.push_back(std::move(text));
}

// A one-line sources file, each Debian or Ubuntu source taken to the snapshot.
std::string snapshotOneLine(std::string_view text, std::string_view stamp, const ArchiveBases& bases,
                            std::vector<std::string>& warnings) {
  std::string out;
  std::vector<std::string_view> lines = split(text, '\n');
  const bool finalNewline = text.ends_with('\n');
  // split leaves an empty part after a final newline, and one for empty text. Dropping it keeps
  // the loop from writing an extra line.
  if (finalNewline || text.empty()) lines.pop_back();
  for (std::string_view line : lines) {
    const std::string_view body = trimmed(line);
    std::string_view rest = body;
    const size_t typeEnd = rest.find_first_of(" \t");
    const std::string_view type = rest.substr(0, typeEnd);
    // Comments, blank lines, other types and a type with nothing after it are copied untouched,
    // including their original blanks.
    if (body.empty() || body.front() == '#' || (type != "deb" && type != "deb-src") ||
        typeEnd == std::string_view::npos) {
      out += line;
      out += '\n';
      continue;
    }
    rest = trimmed(rest.substr(typeEnd));
    std::vector<std::string> options;
    if (rest.starts_with('[')) {
      const size_t close = rest.find(']');
      // An option list without its closing bracket cannot be read, so the line is copied as it
      // stands.
      if (close == std::string_view::npos) {
        out += line;
        out += '\n';
        continue;
      }
      addOptions(options, rest.substr(1, close - 1));
      rest = trimmed(rest.substr(close + 1));
    }
    const size_t uriEnd = rest.find_first_of(" \t");
    const std::string_view uri = rest.substr(0, uriEnd);
    const std::optional<KnownArchive> known = knownArchive(uri, bases);
    if (!known) {
      warnKept(warnings, uri);
      out += line;
      out += '\n';
      continue;
    }
    const ArchiveBase& base = snapshotBase(bases, known->distribution);
    // Order decides here: the line's own options come first, the snapshot base's replace those
    // with the same key, and check-valid-until replaces both.
    addOptions(options, base.options);
    addOptions(options, kValidUntil);
    out += std::string(type) + " " + bracketed(options) + snapshotUri(base, known->archive, stamp);
    // Everything after the URI is copied with its leading blank, so suites, components and a
    // trailing comment stay.
    if (uriEnd != std::string_view::npos) out += rest.substr(uriEnd);
    out += '\n';
  }
  // The loop ends each line with a newline; this takes the last one back if the input had none.
  if (!finalNewline && !out.empty()) out.pop_back();
  return out;
}

// The deb822 field that a one-line option stands for.
std::string fieldOfOption(std::string_view key) {
  if (key == "arch") return "Architectures";
  if (key == "lang") return "Languages";
  if (key == "target") return "Targets";
  if (key == "pdiffs") return "PDiffs";
  std::string field(key);
  bool start = true;
  for (char& c : field) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return field;
}

// Field names in deb822 ignore case. The folding is done by hand for ASCII letters, so the locale
// has no say in it.
bool sameField(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One field of a deb822 paragraph: its name and its lines (the first and
// the continuation lines), or a comment line (empty name).
struct FieldLines {
  std::string name;
  std::vector<std::string_view> lines;
};

// Works in three steps: group the lines into fields, translate the URIs, then write the paragraph
// again with the snapshot's options. The lines must not be empty, because front() is read
// unchecked; snapshotDeb822 ends a paragraph at a blank line and so passes none.
std::string snapshotParagraph(const std::vector<std::string_view>& lines, std::string_view stamp,
                              const ArchiveBases& bases, std::vector<std::string>& warnings) {
  std::vector<FieldLines> fields;
  for (std::string_view line : lines) {
    // A line that starts with a blank continues the field before it and stays with it, whether
    // that field is later kept or dropped.
    if (isBlank(line.front()) && !fields.empty()) {
      fields.back().lines.push_back(line);
      continue;
    }
    FieldLines field;
    if (line.front() != '#') field.name = std::string(trimmed(line.substr(0, line.find(':'))));
    field.lines.push_back(line);
    fields.push_back(std::move(field));
  }
  // The paragraph as it came, returned whenever it is not moved.
  std::string whole;
  for (std::string_view line : lines) {
    whole += line;
    whole += '\n';
  }
  std::vector<std::string_view> uris;
  // The value fields.size() means that no URIs field has been found.
  size_t uriField = fields.size();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!sameField(fields[i].name, "URIs")) continue;
    uriField = i;
    for (size_t j = 0; j < fields[i].lines.size(); ++j) {
      std::string_view value = fields[i].lines[j];
      // The first line still carries the field name, which is cut off up to the colon.
      // Continuation lines hold nothing but values.
      if (j == 0) value.remove_prefix(value.find(':') + 1);
      for (std::string_view uri : words(trimmed(value))) uris.push_back(uri);
    }
  }
  if (uriField == fields.size() || uris.empty()) return whole;
  std::optional<Distribution> distribution;
  std::string newUris;
  for (std::string_view uri : uris) {
    const std::optional<KnownArchive> known = knownArchive(uri, bases);
    if (!known) {
      warnKept(warnings, uri);
      // The loop goes on after a foreign URI so that each one in the paragraph gets its warning,
      // even though the paragraph will then stay as it is.
      continue;
    }
    distribution = known->distribution;
    // Each URI brings its leading blank, so the list can directly follow the colon when the field
    // is written.
    newUris += " " + snapshotUri(snapshotBase(bases, known->distribution), known->archive, stamp);
  }
  // A paragraph is one source: it moves whole, or stays as it is.
  if (newUris.empty() || !distribution) return whole;
  // One foreign URI keeps the whole paragraph, since the suites, components and options in it
  // apply to its URIs together.
  for (std::string_view uri : uris)
    if (!knownArchive(uri, bases)) return whole;

  std::vector<std::string> options;
  addOptions(options, snapshotBase(bases, *distribution).options);
  addOptions(options, kValidUntil);
  std::vector<std::pair<std::string, std::string>> added;
  for (const std::string& option : options) {
    const size_t eq = option.find('=');
    // An option without a value becomes "yes", as a deb822 field needs one.
    added.emplace_back(fieldOfOption(optionKey(option)), eq == std::string::npos ? "yes" : option.substr(eq + 1));
  }
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i == uriField) {
      out += std::string(fields[i].name) + ":" + newUris + "\n";
      continue;
    }
    bool replaced = false;
    // A field that the snapshot sets is dropped with its continuation lines and written anew at
    // the end. A Signed-By with a key block inside it thus disappears as a unit when the base
    // names its own signed-by.
    for (const auto& [name, value] : added) replaced = replaced || sameField(fields[i].name, name);
    if (replaced) continue;
    for (std::string_view line : fields[i].lines) {
      out += line;
      out += '\n';
    }
  }
  for (const auto& [name, value] : added) {
    out += name;
    out += ": ";
    out += value;
    out += '\n';
  }
  return out;
}

// A deb822 sources file, each paragraph of a Debian or Ubuntu archive taken
// to the snapshot; blank lines stay as they are.
std::string snapshotDeb822(std::string_view text, std::string_view stamp, const ArchiveBases& bases,
                           std::vector<std::string>& warnings) {
  std::string out;
  std::vector<std::string_view> paragraph;
  // Writes the collected paragraph and empties the collection. It runs before a blank line is
  // copied, which keeps the order, and once more after the loop for a last paragraph with no blank
  // line behind it.
  const auto flush = [&]() {
    if (!paragraph.empty()) out += snapshotParagraph(paragraph, stamp, bases, warnings);
    paragraph.clear();
  };
  std::vector<std::string_view> lines = split(text, '\n');
  const bool finalNewline = text.ends_with('\n');
  if (finalNewline || text.empty()) lines.pop_back();
  for (std::string_view line : lines) {
    if (trimmed(line).empty()) {
      flush();
      out += line;
      out += '\n';
      continue;
    }
    paragraph.push_back(line);
  }
  flush();
  if (!finalNewline && !out.empty()) out.pop_back();
  return out;
}

// The value of field name in a record's lines, or empty.
std::string_view fieldValue(const std::vector<std::string_view>& lines, std::string_view name) {
  // Returns the first match and just the text on that line. A line that begins with a blank
  // belongs to the field before it, so a colon in it names no field. An empty line has no colon,
  // which means front() is not reached for it.
  for (std::string_view line : lines) {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && !isBlank(line.front()) && sameField(line.substr(0, colon), name))
      return trimmed(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

std::optional<Release> FindRelease(std::string_view name) {
  for (const ReleaseEntry& r : kReleases)
    if (name == r.name || name == r.number) return Release{r.distribution, std::string(r.codename)};
  return std::nullopt;
}

bool IsArchitecture(Distribution distribution, std::string_view arch) {
  if (distribution == Distribution::kDebian) {
    for (std::string_view a : kDebianArchs)
      if (a == arch) return true;
    return false;
  }
  for (std::string_view a : kUbuntuArchs)
    if (a == arch) return true;
  return false;
}

// Checks the form YYYYMMDDTHHMMSSZ by position, then that the date exists, then that it is not
// after now. 20230229T000000Z has the right form but fails, because February 2023 has 28 days.
bool IsStamp(std::string_view stamp, std::time_t now) {
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z' || !isDigits(stamp.substr(0, 8)) ||
      !isDigits(stamp.substr(9, 6)))
    return false;
  const int year = number(stamp.substr(0, 4));
  const auto month = static_cast<unsigned>(number(stamp.substr(4, 2)));
  const auto day = static_cast<unsigned>(number(stamp.substr(6, 2)));
  const int hour = number(stamp.substr(9, 2));
  const int minute = number(stamp.substr(11, 2));
  const int second = number(stamp.substr(13, 2));
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  const int64_t at = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // Equality passes, which the stamp that FormatStamp makes from the same now depends on.
  return at <= static_cast<int64_t>(now);
}

std::string FormatStamp(std::time_t now) {
  struct tm tm {};
  if (gmtime_r(&now, &tm) == nullptr) return "";
  std::array<char, 32> buffer{};
  const int n = std::snprintf(buffer.data(), buffer.size(), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A year beyond 9999 needs more than 16 characters and gives empty text, as a failed gmtime_r
  // does. IsStamp rejects that, so ReadArchiveRequest reports an error.
  return n == 16 ? std::string(buffer.data(), 16) : "";
}

Expected<std::optional<ArchiveRequest>> ReadArchiveRequest(std::string_view release,
                                                           const std::vector<std::string>& archs,
                                                           std::string_view snapshot, std::time_t now) {
  // An empty optional means that nothing was asked for, which is a success and distinct from a
  // failure.
  if (release.empty() && archs.empty() && snapshot.empty()) return std::optional<ArchiveRequest>();
  ArchiveRequest request;
  if (!release.empty()) {
    request.release = FindRelease(release);
    if (!request.release)
      return FailLine(Sprintf("-release: unknown release %q; give a code name or number: %s", release, releaseForms()));
  }
  if (!archs.empty()) {
    // Before the release is known, any architecture of either archive.
    const Distribution distribution = request.release ? request.release->distribution : Distribution::kDebian;
    for (const std::string& arch : archs) {
      if (!IsArchitecture(distribution, arch)) {
        const std::string accepted =
            distribution == Distribution::kDebian ? joined(kDebianArchs, ", ") : joined(kUbuntuArchs, ", ");
        return FailLine(Sprintf("-arch: unknown architecture %q%s; give ARCH[,ARCH...] of %s", arch,
                                request.release ? " for " + request.release->codename : std::string(), accepted));
      }
      // Duplicates are refused, and the order given is kept.
      for (const std::string& seen : request.archs)
        if (seen == arch) return FailLine(Sprintf("-arch: architecture %q is given twice", arch));
      request.archs.emplace_back(arch);
    }
  }
  if (!snapshot.empty()) {
    request.stampIsNow = snapshot == "now";
    // "now" is turned into a fixed stamp once, here, so whatever uses the request sees the same
    // moment. stampIsNow remembers how it was given.
    request.stamp = request.stampIsNow ? FormatStamp(now) : std::string(snapshot);
    if (!IsStamp(request.stamp, now))
      return FailLine(
          Sprintf("-snapshot: %q is no time of the archive; give YYYYMMDDTHHMMSSZ, a UTC time "
                  "not in the future such as 20240926T000000Z, or now",
                  snapshot));
  }
  return std::optional<ArchiveRequest>(std::move(request));
}

// Reads "[OPTIONS] URI" with the bracket part optional. The options are joined again with single
// blanks; a slash at the end of the URI stays and is removed where the URI is used.
std::optional<ArchiveBase> ReadArchiveBase(std::string_view value) {
  ArchiveBase base;
  value = trimmed(value);
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> options = words(value.substr(1, close - 1));
    for (std::string_view option : options) {
      if (!base.options.empty()) base.options += ' ';
      base.options += option;
    }
    value = trimmed(value.substr(close + 1));
  }
  // A URI: SCHEME:REST, no blanks.
  const size_t colon = value.find(':');
  // An empty scheme is refused, and so are blanks and brackets in the URI, since a blank would end
  // the URI field of a one-line source.
  if (colon == 0 || colon == std::string_view::npos || value.find_first_of(" \t\n[]") != std::string_view::npos)
    return std::nullopt;
  for (char c : value.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return std::nullopt;
  base.uri = std::string(value);
  return base;
}

Expected<ArchiveBases> ReadArchiveBases(Lookup lookup) {
  ArchiveBases bases;
  const std::pair<const char*, ArchiveBase*> variables[] = {
      {"BRIMLET_DEBIAN_MIRROR", &bases.debian},           {"BRIMLET_DEBIAN_SECURITY_MIRROR", &bases.debianSecurity},
      {"BRIMLET_UBUNTU_MIRROR", &bases.ubuntu},           {"BRIMLET_UBUNTU_PORTS_MIRROR", &bases.ubuntuPorts},
      {"BRIMLET_DEBIAN_SNAPSHOT", &bases.debianSnapshot}, {"BRIMLET_UBUNTU_SNAPSHOT", &bases.ubuntuSnapshot},
  };
  for (const auto& [name, base] : variables) {
    const char* value = lookup(name);
    // An unset and an empty variable are treated alike: the base keeps the value that ArchiveBases
    // starts with.
    if (value == nullptr || *value == '\0') continue;
    std::optional<ArchiveBase> read = ReadArchiveBase(value);
    if (!read) return FailLine(Sprintf("%s: %q is not a URI, optionally preceded by [OPTIONS]", name, value));
    *base = std::move(*read);
  }
  return bases;
}

// The second value is the package that ships the key file. Ubuntu's is called ubuntu-keyring
// although its file is named ubuntu-archive-keyring.gpg.
Keyring ArchiveKeyring(Distribution distribution) {
  if (distribution == Distribution::kDebian)
    return Keyring{"/usr/share/keyrings/debian-archive-keyring.gpg", "debian-archive-keyring"};
  return Keyring{"/usr/share/keyrings/ubuntu-archive-keyring.gpg", "ubuntu-keyring"};
}

namespace {

// One source of a release: its base, the archive's name below a snapshot
// base, its suites, and which architectures it serves (empty: all).
struct ReleaseSource {
  // Points into the ArchiveBases that releaseSources was given, so that object must outlive the
  // source.
  const ArchiveBase* base;
  std::string_view archive;
  std::vector<std::string> suites;
  std::string arch;
};

bool isUbuntuPrimary(std::string_view arch) { return arch == "amd64" || arch == "i386"; }

std::vector<ReleaseSource> releaseSources(const Release& release, const std::vector<std::string>& archs,
                                          const ArchiveBases& bases) {
  const std::string& c = release.codename;
  std::vector<ReleaseSource> sources;
  if (release.distribution == Distribution::kDebian) {
    // sid is the rolling release and has neither an updates nor a security suite.
    if (c == "sid") return {{&bases.debian, "debian", {c}, ""}};
    sources.push_back({&bases.debian, "debian", {c, c + "-updates"}, ""});
    sources.push_back({&bases.debianSecurity, "debian-security", {c + "-security"}, ""});
    return sources;
  }
  std::string primary;
  std::string ports;
  for (const std::string& arch : archs) {
    // Ubuntu serves amd64 and i386 from its main archive and the other architectures from ports,
    // so the list is sorted into two comma-separated strings.
    std::string& kind = isUbuntuPrimary(arch) ? primary : ports;
    kind += (kind.empty() ? "" : ",") + arch;
  }
  // The sources are limited by architecture when both archives are in use; otherwise apt would
  // look in each for indexes that it does not carry. For amd64 and arm64, "ubuntu" gets "amd64"
  // and "ubuntu-ports" gets "arm64"; for arm64 alone, ports is the single source and needs no
  // limit.
  const bool both = !primary.empty() && !ports.empty();
  const std::vector<std::string> suites = {c, c + "-updates", c + "-security"};
  if (!primary.empty() || archs.empty()) sources.push_back({&bases.ubuntu, "ubuntu", suites, both ? primary : ""});
  if (!ports.empty()) sources.push_back({&bases.ubuntuPorts, "ubuntu-ports", suites, both ? ports : ""});
  return sources;
}

}  // namespace

std::string ReleaseSources(const Release& release, const std::vector<std::string>& archs, std::string_view stamp,
                           const ArchiveBases& bases, std::string_view keyring) {
  std::string text;
  for (const ReleaseSource& source : releaseSources(release, archs, bases)) {
    // With a stamp, both Ubuntu sources share one snapshot base, and the archive name in the URI
    // tells them apart.
    const ArchiveBase& base = stamp.empty() ? *source.base : snapshotBase(bases, release.distribution);
    std::vector<std::string> options;
    // The keyring is named just for a base without options. A base that brings options is expected
    // to say itself how it is signed.
    if (base.options.empty()) addOptions(options, "signed-by=" + std::string(keyring));
    addOptions(options, base.options);
    // Added after the base's options, so the split between main archive and ports replaces an arch
    // option in them.
    if (!source.arch.empty()) addOptions(options, "arch=" + source.arch);
    if (!stamp.empty()) addOptions(options, kValidUntil);
    const std::string uri = stamp.empty() ? withoutSlash(base.uri) : snapshotUri(base, source.archive, stamp);
    const std::string head = "deb " + bracketed(options) + uri + " ";
    // Writes one line per suite. For noble with amd64 and arm64 and bases without options, the
    // first is "deb [signed-by=KEYRING arch=amd64] URI noble main".
    for (const std::string& suite : source.suites) {
      text += head;
      text += suite;
      text += " main\n";
    }
  }
  return text;
}

bool NeedsKeyring(const Release& release, const std::vector<std::string>& archs, const ArchiveBases& bases) {
  for (const ReleaseSource& source : releaseSources(release, archs, bases))
    if (source.base->options.empty()) return true;
  return false;
}

SnapshotSources SnapshotMachineSources(const std::vector<SourcesFile>& files, std::string_view stamp,
                                       const ArchiveBases& bases) {
  SnapshotSources result;
  for (const SourcesFile& file : files) {
    // apt tells the formats apart by file name: ".sources" is deb822, and the rest is read here as
    // one-line. Files come back under their own names and in order, changed or not.
    const bool deb822 = file.name.ends_with(".sources");
    result.files.push_back({file.name, deb822 ? snapshotDeb822(file.text, stamp, bases, result.warnings)
                                              : snapshotOneLine(file.text, stamp, bases, result.warnings)});
  }
  return result;
}

std::optional<MachineApt> ReadMachineApt(std::string_view answer) {
  std::string dir;
  std::string etc;
  std::string list;
  std::string parts;
  std::string state;
  std::string lists;
  MachineApt machine;
  std::string native;
  for (std::string_view line : split(answer, '\n')) {
    // The key ends at the first blank, so a value may itself contain blanks. For a repeated key
    // the later line wins, except for the architectures, which are collected.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    const std::string value(line.substr(blank + 1));
    if (key == "Dir") dir = value;
    if (key == "Dir::Etc") etc = value;
    if (key == "Dir::Etc::sourcelist") list = value;
    if (key == "Dir::Etc::sourceparts") parts = value;
    if (key == "Dir::State") state = value;
    if (key == "Dir::State::lists") lists = value;
    if (key == "APT::Architecture") native = value;
    if (key == "APT::Architectures::" && !value.empty()) machine.archs.push_back(value);
  }
  // Without these three values neither the architecture nor the sources can be located, so the
  // answer counts as unusable.
  if (native.empty() || list.empty() || parts.empty()) return std::nullopt;
  // The native architecture may or may not be in the list. Removing it before inserting it puts it
  // first and leaves it there once.
  std::erase(machine.archs, native);
  machine.archs.insert(machine.archs.begin(), native);
  // As apt's FindFile and FindDir: a relative value is below its parent's directory.
  const auto below = [](const std::string& parent, const std::string& value) {
    if (value.starts_with('/') || parent.empty()) return value;
    return parent.ends_with('/') ? parent + value : parent + "/" + value;
  };
  // With Dir "/", Dir::Etc "etc/apt" and sourcelist "sources.list", this gives "/etc/apt" and the
  // next line "/etc/apt/sources.list". An absolute value at either step replaces what is above it.
  const std::string etcDir = below(dir.empty() ? "/" : dir, etc);
  machine.sourceList = below(etcDir, list);
  machine.sourceParts = below(etcDir, parts);
  machine.lists = lists.empty() ? std::string() : below(below(dir.empty() ? "/" : dir, state), lists);
  return machine;
}

std::optional<std::string> RootAptConfig(std::string_view root, std::string_view lists,
                                         const std::vector<std::string>& archs, bool sandbox_as_caller) {
  // A value with a quotation mark, backslash or line break could end its string early and change
  // the rest of the configuration, so it is refused. The list must not be empty, because front()
  // is read below.
  if (!writable(root) || !writable(lists) || archs.empty()) return std::nullopt;
  for (const std::string& arch : archs)
    if (!writable(arch)) return std::nullopt;
  const std::string r = withoutSlash(root);
  std::string text = "Dir \"" + r + "/\";\n";
  // Relative to Dir: the machine's parts, preferences and main file are never read.
  text += "Dir::Etc \"etc/\";\n";
  // Absolute, so Dir::Etc has no effect on it; the relative values below, such as "state/", land
  // under root.
  text += "Dir::Etc::sourcelist \"" + r + "/sources.list\";\n";
  text += "Dir::Etc::sourceparts \"" + r + "/sources.list.d/\";\n";
  // The machine's own keys, for its sources that name no Signed-By.
  text += "Dir::Etc::trusted \"/etc/apt/trusted.gpg\";\n";
  text += "Dir::Etc::trustedparts \"/etc/apt/trusted.gpg.d/\";\n";
  text += "Dir::State \"state/\";\n";
  // Given separately from root, so the downloaded indexes may lie outside it.
  text += "Dir::State::lists \"" + withoutSlash(lists) + "/\";\n";
  text += "Dir::State::status \"" + r + "/status\";\n";
  text += "Dir::Cache \"cache/\";\n";
  text += "Dir::Cache::archives \"archives/\";\n";
  text += "Dir::Cache::pkgcache \"pkgcache.bin\";\n";
  text += "Dir::Cache::srcpkgcache \"srcpkgcache.bin\";\n";
  text += "Dir::Log \"log/\";\n";
  // No planner scenario: apt-get --simulate would serialize the whole
  // installed set into it at every run, for no reader.
  text += "Dir::Log::Planner \"\";\n";
  // The first architecture is taken as the native one, the order that ReadMachineApt produces.
  text += "APT::Architecture \"" + archs.front() + "\";\n";
  text += "APT::Architectures {";
  for (const std::string& arch : archs) text += " \"" + arch + "\";";
  text += " };\n";
  // When run as root, apt switches to the user _apt for its downloads; naming root here turns that
  // switch off.
  if (sandbox_as_caller) text += "APT::Sandbox::User \"root\";\n";
  return text;
}

namespace {

// The package names a relation field's group offers, in its order: each
// alternative's name without its version constraint or architecture
// qualifier ("libc6 (>= 2.34)", "python3:any").
std::vector<std::string_view> alternatives(std::string_view group) {
  std::vector<std::string_view> names;
  for (std::string_view alt : split(group, '|')) {
    alt = trimmed(alt);
    // Cuts at the blank or bracket that starts a version or architecture limit, then at the colon
    // of a qualifier. "libc6 (>= 2.34) | python3:any" gives "libc6" and "python3"; an empty group
    // gives no names.
    alt = alt.substr(0, alt.find_first_of(" (["));
    alt = alt.substr(0, alt.find(':'));
    if (!alt.empty()) names.push_back(alt);
  }
  return names;
}

}  // namespace

// Reads the records of a Packages index, selects the base set with its dependencies, and writes
// those records as installed. Version limits are not compared; names alone decide.
std::string MinimalStatus(std::string_view packages, std::string_view native) {
  // The archive's fields of a record, which a dpkg status does not hold.
  constexpr std::string_view kFileFields[] = {"Filename", "Size",   "MD5sum",          "SHA1",
                                              "SHA256",   "SHA512", "Description-md5", "Status"};
  // Every record of the native architecture (or all), the first of a name.
  std::vector<std::vector<std::string_view>> records;
  std::map<std::string_view, size_t, std::less<>> byName, byProvided;
  std::vector<std::string_view> record;
  const auto take = [&]() {
    const std::string_view name = fieldValue(record, "Package");
    const std::string_view arch = fieldValue(record, "Architecture");
    // emplace stands last in the condition, so a record of a foreign architecture does not take
    // the name. Its index is records.size(), the place the record gets when it is pushed below. A
    // later record with the same name is dropped together with its Provides.
    if (!name.empty() && (arch == native || arch == "all") && byName.emplace(name, records.size()).second) {
      for (std::string_view provided : split(fieldValue(record, "Provides"), ','))
        for (std::string_view p : alternatives(provided)) byProvided.emplace(p, records.size());
      records.push_back(std::move(record));
    }
    // Makes the vector usable again after the move, and empties it when the record was not taken.
    record.clear();
  };
  for (std::string_view line : split(packages, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimmed(line).empty()) {
      if (!record.empty()) take();
      continue;
    }
    record.push_back(line);
  }
  if (!record.empty()) take();

  // The essential and required packages, and what they depend on, as a
  // minimal system's installer takes it: a group already met by the set is
  // left, else its first alternative that the archive has (by name, else by
  // what provides it) joins.
  std::vector<bool> in(records.size(), false);
  std::vector<size_t> todo;
  for (size_t i = 0; i < records.size(); ++i) {
    if (fieldValue(records[i], "Essential") == "yes" || fieldValue(records[i], "Priority") == "required") {
      in[i] = true;
      todo.push_back(i);
    }
  }
  // A real package of that name wins over one that merely provides it.
  const auto find = [&](std::string_view name) -> std::optional<size_t> {
    if (auto it = byName.find(name); it != byName.end()) return it->second;
    if (auto it = byProvided.find(name); it != byProvided.end()) return it->second;
    return std::nullopt;
  };
  // An index is pushed when its flag in "in" is set, and a group is expanded just when none of its
  // alternatives is in the set. No record is therefore pushed twice, and the loop ends even when
  // packages depend on each other.
  while (!todo.empty()) {
    const size_t i = todo.back();
    todo.pop_back();
    for (std::string_view field : {"Pre-Depends", "Depends"}) {
      for (std::string_view group : split(fieldValue(records[i], field), ',')) {
        const std::vector<std::string_view> names = alternatives(group);
        // The alternatives are checked together before one is chosen. For "a | b" with b already
        // selected, a is not added; with neither selected, a joins, or b if the archive has no a.
        // A group with no candidate in the archive is passed over.
        bool met = false;
        for (std::string_view n : names) {
          const std::optional<size_t> at = find(n);
          met = met || (at && in[*at]);
        }
        if (met) continue;
        for (std::string_view n : names) {
          if (const std::optional<size_t> at = find(n)) {
            in[*at] = true;
            todo.push_back(*at);
            break;
          }
        }
      }
    }
  }

  std::string status;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!in[i]) continue;
    bool skipping = false;
    for (std::string_view line : records[i]) {
      if (!isBlank(line.front())) {
        const std::string_view field = line.substr(0, line.find(':'));
        // The decision is made at a field's first line and holds for its continuation lines, so a
        // dropped field goes completely.
        skipping = false;
        for (std::string_view f : kFileFields) skipping = skipping || sameField(field, f);
      }
      if (skipping) continue;
      status += line;
      status += '\n';
      // A Status field from the index was dropped above, so this is the one that remains. It marks
      // the package as installed for apt.
      if (sameField(line.substr(0, line.find(':')), "Package")) status += "Status: install ok installed\n";
    }
    status += '\n';
  }
  return status;
}

// Hashes the bytes with 64-bit FNV-1a and writes 16 hexadecimal digits, leading zeros included.
// The result depends on the bytes alone, so the same identity gives the same key in a later run.
std::string RootKey(std::string_view identity) {
  uint64_t hash = 14695981039346656037ULL;
  for (char c : identity) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and the key
    // would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  std::string key(16, '0');
  // The lowest four bits belong to the last digit, so the text is filled from the end.
  for (int i = 15; i >= 0; --i) {
    key[static_cast<size_t>(i)] = kHexDigits[hash & 15];
    hash >>= 4;
  }
  return key;
}

}  // namespace brimlet
