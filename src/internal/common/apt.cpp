#include "internal/common/apt.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_set>

#include "internal/common/strings.h"
#include "internal/logging/format.h"
#include "internal/logging/logger.h"

namespace common {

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

// Resolves the name of one purely-virtual notice into records or messages.
void resolveNotice(exec::Executor& executor, std::string_view line, std::string_view value,
                   std::vector<AptPackage>& resolved, Messages& msgs) {
  std::string_view fields[4];
  if (SplitFields(value, "'", fields) < 3) {
    // No name between the second and third apostrophes: report the notice.
    msgs.Add(line);
    return;
  }
  auto [pkg, err] = getNonVirtualPackage(executor, fields[2]);
  if (pkg) resolved.push_back(std::move(*pkg));
  if (err) msgs.AddOwned(std::move(*err));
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

std::pair<AptPackages, Error> GetAptPackages(exec::Executor& executor,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> args = {"--quiet=0", "--no-all-versions", "show"};
  args.insert(args.end(), names.begin(), names.end());
  const exec::ExecutionPtr execution = executor.Exec("apt-cache", args);
  if (auto err = execution->Error()) logging::Fatal(*err);

  AptPackages list;
  std::string errText;
  bool failed = false;
  const std::string_view out = execution->CombinedOut;
  size_t start = 0;
  for (;;) {
    const size_t at = out.find("\n\n", start);
    const std::string_view piece = Trim(out.substr(start, at == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : at - start));
    if (!piece.empty()) {
      ParagraphResult r = getPackage(executor, piece);
      if (r.err) {
        // A paragraph that reports a problem contributes no record.
        if (failed) errText.push_back('\n');
        errText += *r.err;
        failed = true;
      } else {
        for (auto& p : r.pkgs) list.Items.push_back(std::move(p));
      }
    }
    if (at == std::string_view::npos) break;
    start = at + 2;
  }

  std::stable_sort(list.Items.begin(), list.Items.end(),
                   [](const AptPackage& a, const AptPackage& b) { return a.Name < b.Name; });
  if (!failed) return {std::move(list), std::nullopt};
  return {std::move(list), std::move(errText)};
}

ParagraphResult getPackage(exec::Executor& executor, std::string_view paragraph) {
  std::optional<PendingRecord> current;
  std::vector<AptPackage> resolved;
  Messages msgs;

  ForEachTrimmedLine(paragraph, [&](std::string_view line) {
    std::string_view words[2];
    if (SplitFields(line, ":", words) < 2) {
      logging::Debug("Skipping invalid line: %+v\n", line);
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
        resolveNotice(executor, line, value, resolved, msgs);
      } else if (value.starts_with(kUnableToLocate)) {
        msgs.Add(line);
      }
    } else if (key == "E") {
      msgs.Add(line);
    }
  });

  ParagraphResult result;
  if (current) result.pkgs.push_back({std::string(current->name), std::string(current->version)});
  for (auto& p : resolved) result.pkgs.push_back(std::move(p));
  result.err = msgs.Joined();
  return result;
}

std::pair<std::optional<AptPackage>, Error> getNonVirtualPackage(exec::Executor& executor,
                                                                 std::string_view name) {
  const std::string pipeline = "apt-cache showpkg " + shellQuote(name) +
                               " | grep -A 1 \"Reverse Provides\" | tail -1";
  const exec::ExecutionPtr execution = executor.Exec("bash", {"-c", pipeline});
  if (auto err = execution->Error()) logging::Fatal(*err);

  // The pipeline's status is tail's, so apt's own failures show only as text.
  const std::string_view out = execution->CombinedOut;
  if (isErrLine(out)) {
    return {std::nullopt,
            logging::Sprintf(
                "unable to resolve virtual package '%s'; apt-cache showpkg output below:\n%s",
                name, out)};
  }
  if (Trim(out) == "Reverse Provides:") {
    return {std::nullopt,
            logging::Sprintf("virtual package '%s' has no concrete package providers", name)};
  }
  std::string_view fields[3];
  if (SplitFields(out, " ", fields) < 2) {
    return {std::nullopt,
            logging::Sprintf("unable to parse space delimited line's package name and version "
                             "from apt-cache showpkg output below:\n%s",
                             out)};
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

}  // namespace common
