#include "apt.h"

#include "apt_internal.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <deque>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "format.h"
#include "log.h"
#include "names.h"
#include "text.h"
#include "warning.h"

namespace brimlet {

namespace {

constexpr std::string_view kPurelyVirtual = "as it is purely virtual";
constexpr std::string_view kUnableToLocate = "Unable to locate package";

// apt's notice for a "=VERSION" or "/RELEASE" that the package lacks:
// "Version '1.0' for 'curl' was not found".
bool isNotFoundNotice(std::string_view value) {
  return (value.starts_with("Version '") || value.starts_with("Release '")) &&
         value.ends_with("' was not found");
}

// Calls f with each paragraph of an answer (cut at blank lines), trimmed,
// that is not empty; stops when f returns false.
template <typename F>
void forEachParagraph(std::string_view out, F&& f) {
  size_t start = 0;
  for (;;) {
    const size_t at = out.find("\n\n", start);
    const std::string_view piece = Trim(out.substr(start, at == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : at - start));
    if (!piece.empty() && !f(piece)) return;
    if (at == std::string_view::npos) return;
    start = at + 2;
  }
}

// The record being read, as views into the paragraph.
struct PendingRecord {
  std::string_view name;
  std::string_view version;
  // A record from the dpkg status file (a Status line) that names no file
  // of an archive: only this machine's installed package has its version.
  bool fromStatus = false;
  bool hasFilename = false;
};

// Hands take the item of an "N:" line: a purely virtual name, or a problem.
template <typename Take>
void readNotice(std::string_view line, std::string_view value, Take& take) {
  if (value.find(kPurelyVirtual) != std::string_view::npos) {
    // The name stands between the second and third apostrophes; a notice
    // without one is reported.
    std::string_view fields[4];
    if (SplitFields(value, "'", fields) < 3) {
      take(AptItem{AptItem::kProblem, line, {}});
    } else {
      take(AptItem{AptItem::kVirtual, fields[2], {}});
    }
  } else if (value.starts_with(kUnableToLocate) || isNotFoundNotice(value)) {
    take(AptItem{AptItem::kProblem, line, {}});
  }
}

// Hands each item of one trimmed paragraph to take: its lines' items in
// order, then its record or what is wrong with it, then its end.
template <typename Take>
void readParagraph(std::string_view paragraph, Take&& take) {
  std::optional<PendingRecord> current;
  ForEachTrimmedLine(paragraph, [&](std::string_view line) {
    std::string_view words[2];
    if (SplitFields(line, ":", words) < 2) {
      take(AptItem{AptItem::kSkipped, line, {}});
      return;
    }
    const std::string_view key = words[0];
    const std::string_view value = words[1];
    // Most lines of a record have other keys; their first byte passes
    // them over with one test.
    switch (key.empty() ? '\0' : key[0]) {
      case 'P':
        if (key == "Package") current = PendingRecord{value, {}};
        break;
      case 'V':
        // apt names the package before its version; a stray one has no record.
        if (key == "Version" && current) current->version = value;
        break;
      case 'F':
        if (key == "Filename" && current) current->hasFilename = true;
        break;
      case 'S':
        if (key == "Status" && current) current->fromStatus = true;
        break;
      case 'N':
        if (key.size() == 1) readNotice(line, value, take);
        break;
      case 'E':
        if (key.size() == 1) take(AptItem{AptItem::kProblem, line, {}});
        break;
      default:
        break;
    }
  });

  if (current) {
    // The record becomes a word of the output line: it must be a package
    // name and a version, nothing that a shell or apt-get reads otherwise.
    const AptItem::Kind kind = !IsPackageName(current->name) ? AptItem::kBadName
                               : !IsVersion(current->version) ? AptItem::kBadVersion
                               : current->fromStatus && !current->hasFilename
                                   ? AptItem::kInstalledOnly
                                   : AptItem::kRecord;
    take(AptItem{kind, current->name, current->version});
  }
  take(AptItem{AptItem::kEnd, {}, {}});
}

// The walk of one paragraph, item by item as the reader finds them. A
// paragraph that reports a problem contributes its problems only.
class ParagraphWalk {
 public:
  explicit ParagraphWalk(const Resolver& resolve) : resolve_(resolve) {}

  Expected<void> Take(const AptItem& item) {
    switch (item.kind) {
      case AptItem::kSkipped:
        Debug("Skipping invalid line: %+v\n", item.text);
        break;
      case AptItem::kVirtual:
        return Resolve(item.text);
      case AptItem::kProblem:
        if (seen_.insert(item.text).second) msgs_.AddView(item.text);
        break;
      case AptItem::kRecord:
      case AptItem::kInstalledOnly:
        record_ = AptPackage{std::string(item.text), std::string(item.version)};
        record_->InstalledOnly = item.kind == AptItem::kInstalledOnly;
        break;
      case AptItem::kBadName:
        addOnce(Sprintf("invalid package name %q in apt-cache show output", item.text));
        break;
      case AptItem::kBadVersion:
        addOnce(Sprintf("invalid version %q of package '%s' in apt-cache show output",
                        item.version, item.text));
        break;
      case AptItem::kEnd:
        break;
    }
    return {};
  }

  void Finish(ShowReading& out) {
    if (!msgs_.Empty()) {
      out.problems.Add(msgs_.Joined());
      return;
    }
    if (record_) out.records.push_back(std::move(*record_));
    for (auto& p : providers_) out.providers.push_back(std::move(p));
    for (auto& n : names_) out.virtualNames.push_back(std::move(n));
  }

 private:
  Expected<void> Resolve(std::string_view name) {
    names_.emplace_back(name);
    if (!resolve_) return {};
    Expected<Resolution> resolved = resolve_(name);
    if (!resolved) return Unexpected(std::move(resolved).error());
    if (resolved->provider) providers_.push_back(std::move(*resolved->provider));
    for (std::string_view problem : resolved->problems.Texts()) addOnce(std::string(problem));
    return {};
  }

  // A text made here: kept once, like the paragraph's own lines.
  void addOnce(std::string text) {
    if (seen_.count(text) != 0) return;
    msgs_.Add(std::move(text));
    seen_.insert(msgs_.Texts().back());
  }

  const Resolver& resolve_;
  // A paragraph's problems, each kept once; the set makes the "already
  // there?" test constant-time, so a paragraph full of distinct problems
  // stays linear.
  AptProblems msgs_;
  std::unordered_set<std::string_view> seen_;
  std::optional<AptPackage> record_;
  std::vector<AptPackage> providers_;
  std::vector<std::string> names_;
};

// The resolvers of the walk are independent of each other: at the walk's
// first virtual name the executor is told of the rest, in the order the
// walk asks for them, so that it may run them side by side. Only the part
// of the answer from that name's line on is looked at, and in it only the
// lines that hold apt's notice ("... 'NAME' as it is purely virtual"), each
// read as the walk reads it (a line's items do not depend on its
// paragraph). They are found from the apostrophes, rare in apt's answers,
// at memchr's pace. The hint need not be exact: a command that the walk
// does not ask for next drops it, and the rest runs in turn.
void prefetchResolvers(Executor& executor, std::string_view out, size_t from) {
  std::vector<Command> commands;
  for (size_t at = from; at < out.size();) {
    const void* hit = std::memchr(out.data() + at, '\'', out.size() - at);
    if (hit == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(hit) - out.data());
    // The notice's name ends in an apostrophe and a blank before its words.
    const std::string_view after = out.substr(at + 1);
    if (!after.starts_with(' ') || !after.substr(1).starts_with(kPurelyVirtual)) {
      ++at;
      continue;
    }
    const size_t newline = out.rfind('\n', at);
    const size_t start = newline == std::string_view::npos || newline < from ? from : newline + 1;
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    readParagraph(Trim(out.substr(start, end - start)), [&](const AptItem& item) {
      if (item.kind == AptItem::kVirtual) commands.push_back(ResolverCommand(item.text));
    });
    at = end;
  }
  if (commands.size() > 1) executor.Prefetch(commands);
}

// Where the line that holds text, a view into out, begins.
size_t lineStart(std::string_view out, std::string_view text) {
  const std::less_equal<const char*> notAfter;
  if (!notAfter(out.data(), text.data()) || !notAfter(text.data(), out.data() + out.size())) return 0;
  const size_t newline = out.rfind('\n', static_cast<size_t>(text.data() - out.data()));
  return newline == std::string_view::npos ? 0 : newline + 1;
}

// Runs apt-cache show for names and walks its answer, resolving virtual
// names when asked to.
Expected<ShowReading> readShow(Executor& executor, const std::vector<std::string>& names,
                               bool resolve) {
  std::vector<std::string> args = {"--quiet=0", "--no-all-versions", "show"};
  args.insert(args.end(), names.begin(), names.end());
  Expected<ExecutionPtr> ran = ExecSuccessful(executor, "apt-cache", args);
  if (!ran) return Unexpected(std::move(ran).error());
  const ExecutionPtr execution = *ran;

  const std::string_view out = execution->CombinedOut;
  if (!resolve) return WalkAnswer(out, Resolver());
  bool hinted = false;
  const Resolver resolver = [&](std::string_view name) {
    // The walk's names are views into the answer, so the first tells where
    // the rest of them are.
    if (!hinted) prefetchResolvers(executor, out, lineStart(out, name));
    hinted = true;
    return GetNonVirtualPackage(executor, name);
  };
  Expected<ShowReading> walked = WalkAnswer(out, resolver);
  // After a failure the walk asked for no more resolvers: those started ahead end now.
  executor.DropPrefetched();
  return walked;
}

// Every name asked for must come back as a record of its package or as a
// purely-virtual notice: apt words some failures as notices that are not
// read as problems, and a name it passes over must not vanish from the line.
void accountForNames(const std::vector<std::string>& names, const ShowReading& reading,
                     AptProblems& problems) {
  std::unordered_set<std::string_view> accounted;
  for (const AptPackage& p : reading.records) accounted.insert(p.Name);
  for (const std::string& n : reading.virtualNames) accounted.insert(PackageNameOf(n));
  std::unordered_set<std::string_view> reported;
  for (const std::string& name : names) {
    if (accounted.count(PackageNameOf(name)) == 0 && reported.insert(name).second)
      problems.Add(Sprintf("apt-cache gave no record for package '%s'", name));
  }
}

// The resolver names the provider apt lists first, at whichever version apt
// lists first; the version is taken from a show run of the providers, which
// gives each at the version apt would install.
Expected<void> pinProviders(Executor& executor, std::vector<AptPackage>& providers,
                            AptProblems& problems) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> met;
  for (const AptPackage& p : providers) {
    if (met.insert(p.Name).second) names.push_back(p.Name);
  }
  Expected<ShowReading> reading = readShow(executor, names, false);
  if (!reading) return Unexpected(std::move(reading).error());
  if (!reading->problems.Empty()) {
    problems.Add(reading->problems.Joined());
    return {};
  }
  std::unordered_map<std::string_view, const AptPackage*> records;
  for (const AptPackage& r : reading->records) records.emplace(r.Name, &r);
  std::unordered_set<std::string_view> reported;
  for (AptPackage& p : providers) {
    auto it = records.find(PackageNameOf(p.Name));
    if (it != records.end()) {
      p.Version = it->second->Version;
      p.InstalledOnly = it->second->InstalledOnly;
    } else if (reported.insert(p.Name).second) {
      problems.Add(Sprintf("apt-cache gave no record for provider '%s'", p.Name));
    }
  }
  return {};
}

// Each record answers the next name given for its package, in order, and
// takes that name's ":ARCH".
void giveArchs(const std::vector<std::string>& names, std::vector<AptPackage>& records) {
  std::map<std::string_view, std::deque<std::string_view>> archs;
  for (const std::string& name : names) archs[PackageNameOf(name)].push_back(ArchOf(name));
  for (AptPackage& r : records) {
    auto found = archs.find(r.Name);
    if (found == archs.end() || found->second.empty()) continue;
    r.Arch = std::string(found->second.front());
    found->second.pop_front();
  }
}

// Sorts stably by name. The records are large, so the sort moves their
// indices and each record moves once; a list in order already stays.
void sortByName(std::vector<AptPackage>& items) {
  const auto byName = [](const AptPackage& a, const AptPackage& b) { return a.Name < b.Name; };
  if (std::is_sorted(items.begin(), items.end(), byName)) return;
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return byName(items[a], items[b]); });
  std::vector<AptPackage> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

std::vector<AptItem> ReadAptShow(std::string_view out) {
  std::vector<AptItem> items;
  forEachParagraph(out, [&](std::string_view paragraph) {
    readParagraph(paragraph, [&](const AptItem& item) { items.push_back(item); });
    return true;
  });
  return items;
}

Expected<ShowReading> WalkAnswer(std::string_view out, const Resolver& resolve) {
  ShowReading shown;
  // Each item is walked as it is read, so that a large answer costs no list
  // of its size; after a failure the rest is passed over.
  std::optional<Failure> failed;
  forEachParagraph(out, [&](std::string_view paragraph) {
    ParagraphWalk walk(resolve);
    readParagraph(paragraph, [&](const AptItem& item) {
      if (failed) return;
      if (Expected<void> took = walk.Take(item); !took) failed = std::move(took).error();
    });
    if (!failed) walk.Finish(shown);
    return !failed;
  });
  if (failed) return Unexpected(std::move(*failed));
  return shown;
}

Expected<AptListing> ListAptPackages(Executor& executor, const std::vector<std::string>& names) {
  Expected<ShowReading> reading = readShow(executor, names, true);
  if (!reading) return Unexpected(std::move(reading).error());
  AptProblems& problems = reading->problems;
  if (problems.Empty()) accountForNames(names, *reading, problems);
  if (problems.Empty() && !reading->providers.empty()) {
    Expected<void> pinned = pinProviders(executor, reading->providers, problems);
    if (!pinned) return Unexpected(std::move(pinned).error());
  }

  AptListing listing;
  std::vector<AptPackage>& items = listing.packages.Items;
  items = std::move(reading->records);
  giveArchs(names, items);
  for (auto& p : reading->providers) items.push_back(std::move(p));
  sortByName(items);
  listing.problems = std::move(problems);
  return listing;
}

Expected<AptPackages> GetAptPackages(Executor& executor, const std::vector<std::string>& names) {
  Expected<AptListing> listing = ListAptPackages(executor, names);
  if (!listing) return Unexpected(std::move(listing).error());
  if (!listing->problems.Empty()) {
    return FailLine(Sprintf(
        "Encountered error resolving some or all package names, see combined "
        "std[out,err] below.\n%s",
        listing->problems.Joined()));
  }
  std::unordered_set<std::string> warned;
  for (const AptPackage& p : listing->packages.Items) {
    if (!p.InstalledOnly) continue;
    std::string warning = InstalledOnlyWarning(p);
    if (warned.insert(warning).second) Warn(warning);
  }
  return std::move(listing->packages);
}

std::string InstalledOnlyWarning(const AptPackage& pin) {
  return Sprintf("%s=%s: only this machine's installed package has this version; no configured "
                 "archive can deliver it",
                 pin.Name, pin.Version);
}

}  // namespace brimlet
