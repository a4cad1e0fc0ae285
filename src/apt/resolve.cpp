#include "resolve.h"
#include "resolve_internal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "format.h"
#include "names.h"
#include "text.h"

namespace brimlet {

namespace {

bool isShellSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+':
    case '-':
    case '.':
    case ':':
    case '_':
    case '/':
    case '=':
    case '@':
    case '%':
    case ',':
      return true;
    default:
      return false;
  }
}

Resolution problem(std::string text) {
  Resolution r;
  r.problems.Add(std::move(text));
  return r;
}

constexpr std::string_view kForkComplaint = "bash: fork: ";
constexpr std::string_view kForkRetry = "bash: fork: retry: ";

// The output without bash's notes that it is trying a fork again ("bash:
// fork: retry: Resource temporarily unavailable"): written while a limit of
// processes holds the pipeline back, they are no part of its answer, and
// no answer of apt's begins so. The pipeline ran whole once bash went on.
std::string withoutForkRetries(std::string_view out) {
  std::string kept;
  kept.reserve(out.size());
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    end = end == std::string_view::npos ? out.size() : end + 1;
    const std::string_view line = out.substr(at, end - at);
    if (!line.starts_with(kForkRetry)) kept += line;
    at = end;
  }
  return kept;
}

// Whether the pipeline's own shell gave up starting one of its commands
// ("bash: fork: Resource temporarily unavailable" among the output, its
// retries taken out first).
bool shellCouldNotFork(std::string_view out) {
  for (size_t at = 0; at < out.size();) {
    if (out.substr(at).starts_with(kForkComplaint)) return true;
    const size_t newline = out.find('\n', at);
    if (newline == std::string_view::npos) break;
    at = newline + 1;
  }
  return false;
}

}  // namespace

Command ResolverCommand(std::string_view name) {
  std::string pipeline = "apt-cache showpkg " + ShellQuote(name) + " | grep -A 1 \"Reverse Provides\" | tail -1";
  return Command{"bash", {"-c", std::move(pipeline)}};
}

Expected<Resolution> GetNonVirtualPackage(Executor& executor, std::string_view name) {
  const Command command = ResolverCommand(name);
  Expected<ExecutionPtr> ran = executor.Exec(command.name, command.args);
  std::string out = ran ? withoutForkRetries((*ran)->CombinedOut) : std::string();
  if (ran && shellCouldNotFork(out)) {
    // Side by side under a limit of processes, the resolvers took those the
    // pipeline needs: the ones started ahead are dropped and this one runs
    // again alone, as the rest of the walk then does, one at a time.
    executor.DropPrefetched();
    ran = executor.Exec(command.name, command.args);
    if (ran) out = withoutForkRetries((*ran)->CombinedOut);
  }
  if (!ran) return Unexpected(std::move(ran).error());
  if (std::optional<std::string> err = (*ran)->Error()) return Fail(std::move(*err));
  if (shellCouldNotFork(out)) {
    // Alone it could not start its commands either: what the shell said,
    // not a provider read from its words.
    return problem(Sprintf("unable to resolve virtual package '%s'; apt-cache showpkg output below:\n%s", name,
                           (*ran)->CombinedOut));
  }
  return ReadProviderLine(name, out);
}

Resolution ReadProviderLine(std::string_view name, std::string_view out) {
  // The pipeline's status is tail's, so apt's own failures show only as text.
  if (IsErrLine(out)) {
    return problem(Sprintf("unable to resolve virtual package '%s'; apt-cache showpkg output below:\n%s", name, out));
  }
  if (Trim(out) == "Reverse Provides:")
    return problem(Sprintf("virtual package '%s' has no concrete package providers", name));
  std::string_view fields[3];
  if (SplitFields(out, " ", fields) < 2) {
    return problem(
        Sprintf("unable to parse space delimited line's package name and version "
                "from apt-cache showpkg output below:\n%s",
                out));
  }
  if (!IsNameWithArch(fields[0])) {
    return problem(Sprintf("invalid package name %q among the providers of virtual package %q", fields[0], name));
  }
  if (!IsVersion(fields[1])) {
    return problem(Sprintf("invalid version %q of provider '%s' of virtual package %q", fields[1], fields[0], name));
  }
  Resolution found;
  found.provider = AptPackage{std::string(fields[0]), std::string(fields[1])};
  found.provider->origin = AptPackage::kProvider;
  found.provider->Asked = std::string(name);
  return found;
}

Command ProvidersCommand(const std::vector<std::string>& names) {
  Command c{"apt-cache", {"showpkg"}};
  c.args.insert(c.args.end(), names.begin(), names.end());
  return c;
}

std::map<std::string, std::vector<std::string>, std::less<>> ReadReverseProvides(std::string_view out) {
  std::map<std::string, std::vector<std::string>, std::less<>> providers;
  std::vector<std::string>* current = nullptr;  // the package's list, while in its "Reverse Provides:" block
  std::string_view package;
  ForEachTrimmedLine(out, [&](std::string_view line) {
    if (line.starts_with("Package: ")) {
      package = Trim(line.substr(9));
      current = nullptr;
    } else if (Trim(line) == "Reverse Provides:") {
      current = &providers[std::string(package)];
    } else if (current != nullptr && !line.empty()) {
      // "NAME VERSION (= PROVIDED)": a provider of several versions is named once.
      const std::string_view name = line.substr(0, std::min(line.find(' '), line.size()));
      if (IsNameWithArch(name) && std::find(current->begin(), current->end(), name) == current->end())
        current->emplace_back(name);
    }
  });
  return providers;
}

bool IsErrLine(std::string_view line) {
  return line.starts_with("E: ") || line.starts_with("N: ") || line.starts_with("W: ");
}

std::string ShellQuote(std::string_view s) {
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
