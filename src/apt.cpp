#include "apt.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <forward_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "format.h"
#include "log.h"
#include "names.h"
#include "text.h"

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
};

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
    if (key == "Package") {
      current = PendingRecord{value, {}};
    } else if (key == "Version") {
      // apt names the package before its version; a stray one has no record.
      if (current) current->version = value;
    } else if (key == "N") {
      if (value.find(kPurelyVirtual) != std::string_view::npos) {
        // The name stands between the second and third apostrophes; a
        // notice without one is reported.
        std::string_view fields[4];
        if (SplitFields(value, "'", fields) < 3) {
          take(AptItem{AptItem::kProblem, line, {}});
        } else {
          take(AptItem{AptItem::kVirtual, fields[2], {}});
        }
      } else if (value.starts_with(kUnableToLocate) || isNotFoundNotice(value)) {
        take(AptItem{AptItem::kProblem, line, {}});
      }
    } else if (key == "E") {
      take(AptItem{AptItem::kProblem, line, {}});
    }
  });

  if (current) {
    // The record becomes a word of the output line: it must be a package
    // name and a version, nothing that a shell or apt-get reads otherwise.
    const AptItem::Kind kind = !IsPackageName(current->name) ? AptItem::kBadName
                               : !IsVersion(current->version) ? AptItem::kBadVersion
                                                              : AptItem::kRecord;
    take(AptItem{kind, current->name, current->version});
  }
  take(AptItem{AptItem::kEnd, {}, {}});
}

// Problem texts of one paragraph in the order met, each kept once. The set
// makes the "already there?" test constant-time, so a paragraph full of
// distinct problems stays linear.
class Messages {
 public:
  // text is a view into the answer, which outlives the list.
  void Add(std::string_view text) {
    if (seen_.insert(text).second) order_.push_back(text);
  }
  // A text made here (a resolver's problem) is kept by the list itself.
  void AddOwned(std::string text) {
    owned_.push_front(std::move(text));
    Add(owned_.front());
  }
  bool Empty() const { return order_.empty(); }

  std::string Joined() const {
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
  std::forward_list<std::string> owned_;  // a list never moves its elements
};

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
        msgs_.Add(item.text);
        break;
      case AptItem::kRecord:
        record_ = AptPackage{std::string(item.text), std::string(item.version)};
        break;
      case AptItem::kBadName:
        msgs_.AddOwned(Sprintf("invalid package name %q in apt-cache show output", item.text));
        break;
      case AptItem::kBadVersion:
        msgs_.AddOwned(Sprintf("invalid version %q of package '%s' in apt-cache show output",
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
    if (resolved->problem) msgs_.AddOwned(std::move(*resolved->problem));
    return {};
  }

  const Resolver& resolve_;
  Messages msgs_;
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
  Expected<ExecutionPtr> ran = executor.Exec("apt-cache", args);
  if (!ran) return Unexpected(std::move(ran).error());
  const ExecutionPtr execution = *ran;
  if (auto err = execution->Error()) return Fail(std::move(*err));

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
Expected<void> pinProviders(Executor& executor, std::vector<AptPackage>& providers,
                            Problems& problems) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> met;
  for (const AptPackage& p : providers) {
    if (met.insert(p.Name).second) names.push_back(p.Name);
  }
  Expected<ShowReading> reading = readShow(executor, names, false);
  if (!reading) return Unexpected(std::move(reading).error());
  if (reading->problems.any) {
    problems.Add(reading->problems.text);
    return {};
  }
  std::unordered_map<std::string_view, std::string_view> versions;
  for (const AptPackage& r : reading->records) versions.emplace(r.Name, r.Version);
  std::unordered_set<std::string_view> reported;
  for (AptPackage& p : providers) {
    auto it = versions.find(BaseName(p.Name));
    if (it != versions.end()) {
      p.Version = std::string(it->second);
    } else if (reported.insert(p.Name).second) {
      problems.Add(Sprintf("apt-cache gave no record for provider '%s'", p.Name));
    }
  }
  return {};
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

void Problems::Add(std::string_view problem) {
  if (any) text.push_back('\n');
  text += problem;
  any = true;
}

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
  Problems& problems = reading->problems;
  if (!problems.any) accountForNames(names, *reading, problems);
  if (!problems.any && !reading->providers.empty()) {
    Expected<void> pinned = pinProviders(executor, reading->providers, problems);
    if (!pinned) return Unexpected(std::move(pinned).error());
  }

  AptListing listing;
  std::vector<AptPackage>& items = listing.packages.Items;
  items = std::move(reading->records);
  for (auto& p : reading->providers) items.push_back(std::move(p));
  std::stable_sort(items.begin(), items.end(),
                   [](const AptPackage& a, const AptPackage& b) { return a.Name < b.Name; });
  if (problems.any) listing.problems = std::move(problems.text);
  return listing;
}

Expected<AptPackages> GetAptPackages(Executor& executor, const std::vector<std::string>& names) {
  Expected<AptListing> listing = ListAptPackages(executor, names);
  if (!listing) return Unexpected(std::move(listing).error());
  if (listing->problems) {
    return FailLine(Sprintf(
        "Encountered error resolving some or all package names, see combined "
        "std[out,err] below.\n%s",
        *listing->problems));
  }
  return std::move(listing->packages);
}

}  // namespace brimlet
