#include "apt.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "text.h"
#include "format.h"
#include "log.h"
#include "names.h"

namespace brimlet {

namespace {

constexpr std::string_view kPurelyVirtual = "as it is purely virtual";
constexpr std::string_view kUnableToLocate = "Unable to locate package";

// Problem texts of one paragraph in the order met, each kept once. The set
// makes the "already there?" test constant-time, so a paragraph full of
// distinct problems stays linear.
class Messages {
 public:
  // text is a view into the paragraph, which outlives the list.
  void Add(std::string_view text) {
    if (seen_.insert(text).second) order_.push_back(text);
  }
  // A text made here (a resolver's error) is kept by the list itself.
  void AddOwned(std::string text) { Add(owned_.emplace_back(std::move(text))); }

  Error Joined() const {
    if (order_.empty()) return std::nullopt;
    size_t size = order_.size() - 1;
    for (std::string_view m : order_) size += m.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += order_[i];
    }
    return out;
  }

 private:
  // Views, not copies: a paragraph of many thousand problem lines then
  // costs one small node per line.
  std::unordered_set<std::string_view> seen_;
  std::vector<std::string_view> order_;
  std::deque<std::string> owned_;  // a deque never moves its elements
};

// The record being read, as views into the paragraph until it is kept.
struct PendingRecord {
  std::string_view name;
  std::string_view version;
};

// Resolves the name of one purely-virtual notice into records or messages;
// with resolve false the name is only noted.
void resolveNotice(Executor& executor, std::string_view line, std::string_view value,
                   bool resolve, ParagraphResult& result, Messages& msgs) {
  std::string_view fields[4];
  if (SplitFields(value, "'", fields) < 3) {
    // No name between the second and third apostrophes: report the notice.
    msgs.Add(line);
    return;
  }
  result.virtualNames.emplace_back(fields[2]);
  if (!resolve) return;
  auto [pkg, err] = getNonVirtualPackage(executor, fields[2]);
  if (pkg) result.providers.push_back(std::move(*pkg));
  if (err) msgs.AddOwned(std::move(*err));
}

// apt's notice for a "=VERSION" or "/RELEASE" that the package lacks:
// "Version '1.0' for 'curl' was not found".
bool isNotFoundNotice(std::string_view value) {
  return (value.starts_with("Version '") || value.starts_with("Release '")) &&
         value.ends_with("' was not found");
}

// The problem texts of a run, joined by line feeds in the order met.
struct Problems {
  std::string text;
  bool any = false;
  void Add(std::string_view problem) {
    if (any) text.push_back('\n');
    text += problem;
    any = true;
  }
};

// What one apt-cache show run gives: the records of the paragraphs without
// problems, the providers found for their purely virtual names, and the
// problems of the others.
struct ShowReading {
  std::vector<AptPackage> records;
  std::vector<AptPackage> providers;
  std::vector<std::string> virtualNames;
  Problems problems;
};

ShowReading readShow(Executor& executor, const std::vector<std::string>& names,
                     bool resolve) {
  std::vector<std::string> args = {"--quiet=0", "--no-all-versions", "show"};
  args.insert(args.end(), names.begin(), names.end());
  const Expected<ExecutionPtr> ran = executor.Exec("apt-cache", args);
  if (!ran) Fatal(ran.error());
  const ExecutionPtr& execution = *ran;
  if (auto err = execution->Error()) Fatal(*err);

  ShowReading reading;
  const std::string_view out = execution->CombinedOut;
  size_t start = 0;
  for (;;) {
    const size_t at = out.find("\n\n", start);
    const std::string_view piece = Trim(out.substr(start, at == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : at - start));
    if (!piece.empty()) {
      ParagraphResult r = getPackage(executor, piece, resolve);
      if (r.err) {
        // A paragraph that reports a problem contributes no record.
        reading.problems.Add(*r.err);
      } else {
        if (r.record) reading.records.push_back(std::move(*r.record));
        for (auto& p : r.providers) reading.providers.push_back(std::move(p));
        for (auto& n : r.virtualNames) reading.virtualNames.push_back(std::move(n));
      }
    }
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return reading;
}

// Every name asked for must come back as a record of its package or as a
// purely-virtual notice: apt words some failures as notices that are not
// read as problems, and a name it passes over must not vanish from the line.
void accountForNames(const std::vector<std::string>& names, const ShowReading& reading,
                     Problems& problems) {
  std::unordered_set<std::string_view> accounted;
  for (const AptPackage& p : reading.records) accounted.insert(p.Name);
  for (const std::string& n : reading.virtualNames) accounted.insert(BaseName(n));
  std::unordered_set<std::string_view> reported;
  for (const std::string& name : names) {
    if (accounted.count(BaseName(name)) == 0 && reported.insert(name).second)
      problems.Add(Sprintf("apt-cache gave no record for package '%s'", name));
  }
}

// The resolver names the provider apt lists first, at whichever version apt
// lists first; the version is taken from a show run of the providers, which
// gives each at the version apt would install.
void pinProviders(Executor& executor, std::vector<AptPackage>& providers,
                  Problems& problems) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> met;
  for (const AptPackage& p : providers) {
    if (met.insert(p.Name).second) names.push_back(p.Name);
  }
  ShowReading reading = readShow(executor, names, false);
  if (reading.problems.any) {
    problems.Add(reading.problems.text);
    return;
  }
  std::unordered_map<std::string_view, std::string_view> versions;
  for (const AptPackage& r : reading.records) versions.emplace(r.Name, r.Version);
  std::unordered_set<std::string_view> reported;
  for (AptPackage& p : providers) {
    auto it = versions.find(BaseName(p.Name));
    if (it != versions.end()) {
      p.Version = std::string(it->second);
    } else if (reported.insert(p.Name).second) {
      problems.Add(Sprintf("apt-cache gave no record for provider '%s'", p.Name));
    }
  }
}

bool isShellSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+': case '-': case '.': case ':': case '_':
    case '/': case '=': case '@': case '%': case ',':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string AptPackages::Serialize() const {
  size_t size = 0;
  for (const auto& p : Items) size += p.Name.size() + p.Version.size() + 2;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < Items.size(); ++i) {
    const AptPackage& p = Items[i];
    if (i > 0) out.push_back(' ');
    out += p.Name;
    out.push_back('=');
    out += p.Version;
  }
  return out;
}

std::pair<AptPackages, Error> GetAptPackages(Executor& executor,
                                             const std::vector<std::string>& names) {
  ShowReading reading = readShow(executor, names, true);
  Problems& problems = reading.problems;
  if (!problems.any) accountForNames(names, reading, problems);
  if (!problems.any && !reading.providers.empty())
    pinProviders(executor, reading.providers, problems);

  AptPackages list;
  list.Items = std::move(reading.records);
  for (auto& p : reading.providers) list.Items.push_back(std::move(p));
  std::stable_sort(list.Items.begin(), list.Items.end(),
                   [](const AptPackage& a, const AptPackage& b) { return a.Name < b.Name; });
  if (!problems.any) return {std::move(list), std::nullopt};
  return {std::move(list), std::move(problems.text)};
}

ParagraphResult getPackage(Executor& executor, std::string_view paragraph,
                           bool resolve) {
  std::optional<PendingRecord> current;
  ParagraphResult result;
  Messages msgs;

  ForEachTrimmedLine(paragraph, [&](std::string_view line) {
    std::string_view words[2];
    if (SplitFields(line, ":", words) < 2) {
      Debug("Skipping invalid line: %+v\n", line);
      return;
    }
    const std::string_view key = words[0];
    const std::string_view value = words[1];
    if (key == "Package") {
      current = PendingRecord{value, {}};
    } else if (key == "Version") {
      // apt names the package before its version; a stray one has no record.
      if (current) current->version = value;
    } else if (key == "N") {
      if (value.find(kPurelyVirtual) != std::string_view::npos) {
        resolveNotice(executor, line, value, resolve, result, msgs);
      } else if (value.starts_with(kUnableToLocate) || isNotFoundNotice(value)) {
        msgs.Add(line);
      }
    } else if (key == "E") {
      msgs.Add(line);
    }
  });

  if (current) {
    // The record becomes a word of the output line: it must be a package
    // name and a version, nothing that a shell or apt-get reads otherwise.
    if (!IsPackageName(current->name)) {
      msgs.AddOwned(Sprintf("invalid package name %q in apt-cache show output",
                                     current->name));
    } else if (!IsVersion(current->version)) {
      msgs.AddOwned(Sprintf("invalid version %q of package '%s' in apt-cache show output",
                                     current->version, current->name));
    }
    result.record = AptPackage{std::string(current->name), std::string(current->version)};
  }
  result.err = msgs.Joined();
  return result;
}

std::pair<std::optional<AptPackage>, Error> getNonVirtualPackage(Executor& executor,
                                                                 std::string_view name) {
  const std::string pipeline = "apt-cache showpkg " + shellQuote(name) +
                               " | grep -A 1 \"Reverse Provides\" | tail -1";
  const Expected<ExecutionPtr> ran = executor.Exec("bash", {"-c", pipeline});
  if (!ran) Fatal(ran.error());
  const ExecutionPtr& execution = *ran;
  if (auto err = execution->Error()) Fatal(*err);

  // The pipeline's status is tail's, so apt's own failures show only as text.
  const std::string_view out = execution->CombinedOut;
  if (isErrLine(out)) {
    return {std::nullopt,
            Sprintf(
                "unable to resolve virtual package '%s'; apt-cache showpkg output below:\n%s",
                name, out)};
  }
  if (Trim(out) == "Reverse Provides:") {
    return {std::nullopt,
            Sprintf("virtual package '%s' has no concrete package providers", name)};
  }
  std::string_view fields[3];
  if (SplitFields(out, " ", fields) < 2) {
    return {std::nullopt,
            Sprintf("unable to parse space delimited line's package name and version "
                             "from apt-cache showpkg output below:\n%s",
                             out)};
  }
  if (!IsNameWithArch(fields[0])) {
    return {std::nullopt,
            Sprintf("invalid package name %q among the providers of virtual package %q",
                             fields[0], name)};
  }
  if (!IsVersion(fields[1])) {
    return {std::nullopt,
            Sprintf("invalid version %q of provider '%s' of virtual package %q", fields[1],
                             fields[0], name)};
  }
  return {AptPackage{std::string(fields[0]), std::string(fields[1])}, std::nullopt};
}

bool isErrLine(std::string_view line) {
  return line.starts_with("E: ") || line.starts_with("N: ") || line.starts_with("W: ");
}

std::string shellQuote(std::string_view s) {
  const auto safe = [](char c) { return isShellSafe(static_cast<unsigned char>(c)); };
  if (std::all_of(s.begin(), s.end(), safe)) {
    return std::string(s);  // the empty text included
  }
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace brimlet
