// apt-cache show's answer read into items and walked into records; the
// resolvers that a walk will ask for, found ahead of it.
#include "apt_internal.h"

#include <cstring>
#include <optional>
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
  return (value.starts_with("Version '") || value.starts_with("Release '")) && value.ends_with("' was not found");
}

// Calls f with each paragraph of an answer (cut at blank lines), trimmed,
// that is not empty; stops when f returns false.
template <typename F>
void forEachParagraph(std::string_view out, F&& f) {
  size_t start = 0;
  for (;;) {
    const size_t at = out.find("\n\n", start);
    const std::string_view piece =
        Trim(out.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty() && !f(piece)) return;
    if (at == std::string_view::npos) return;
    start = at + 2;
  }
}

// The record being read, as views into the paragraph.
struct PendingRecord {
  std::string_view name;
  std::string_view version;
  std::string_view arch;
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
        if (key == "Package") current = PendingRecord{value, {}, {}};
        break;
      case 'A':
        if (key == "Architecture" && current) current->arch = value;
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
    const AptItem::Kind kind = !IsPackageName(current->name)                  ? AptItem::kBadName
                               : !IsVersion(current->version)                 ? AptItem::kBadVersion
                               : current->fromStatus && !current->hasFilename ? AptItem::kInstalledOnly
                                                                              : AptItem::kRecord;
    take(AptItem{kind, current->name, current->version, current->arch});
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
        record_ = ShownRecord{AptPackage{std::string(item.text), std::string(item.version)}, std::string(item.arch)};
        record_->pin.InstalledOnly = item.kind == AptItem::kInstalledOnly;
        break;
      case AptItem::kBadName:
        addOnce(Sprintf("invalid package name %q in apt-cache show output", item.text));
        break;
      case AptItem::kBadVersion:
        addOnce(Sprintf("invalid version %q of package '%s' in apt-cache show output", item.version, item.text));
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
    for (auto& v : virtuals_) out.virtuals.push_back(std::move(v));
  }

 private:
  Expected<void> Resolve(std::string_view name) {
    virtuals_.push_back(VirtualName{std::string(name), std::nullopt});
    if (!resolve_) return {};
    Expected<Resolution> resolved = resolve_(name);
    if (!resolved) return Unexpected(std::move(resolved).error());
    virtuals_.back().provider = std::move(resolved->provider);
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
  std::optional<ShownRecord> record_;
  std::vector<VirtualName> virtuals_;
};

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

// The resolvers of the walk are independent of each other: at the walk's
// first virtual name the executor is told of the rest, in the order the
// walk asks for them, so that it may run them side by side. Only the part
// of the answer from that name's line on is looked at, and in it only the
// lines that hold apt's notice ("... 'NAME' as it is purely virtual"), each
// read as the walk reads it (a line's items do not depend on its
// paragraph). They are found from the apostrophes, rare in apt's answers,
// at memchr's pace. The hint need not be exact: a command that the walk
// does not ask for next drops it, and the rest runs in turn.
void PrefetchResolvers(Executor& executor, std::string_view out, size_t from) {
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

}  // namespace brimlet
