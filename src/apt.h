// The normalised package list: apt-cache show's answer read into records,
// purely virtual names resolved to their providers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "resolve.h"

namespace brimlet {

struct AptPackages {
  std::vector<AptPackage> Items;
  // "name=version" items joined by single blanks.
  std::string Serialize() const;
};

using Error = std::optional<std::string>;

// What the listing gave: the list, sorted by name, and the problems found
// in apt's answers (joined by line feeds), which leave the list incomplete.
struct AptListing {
  AptPackages packages;
  Error problems;
};

// Runs apt-cache once for all names and reads its answer; when purely
// virtual names were resolved, runs it once more for the providers, whose
// versions are then the ones apt would install. Problems are problem lines
// in apt's output, records that are not a package name and a version, and
// names that apt's answer does not account for. A command that could not
// run or failed is the failure.
Expected<AptListing> ListAptPackages(Executor& executor, const std::vector<std::string>& names);

// ListAptPackages as main reports it: the list, or the failure, where
// problems make one report line that shows them.
Expected<AptPackages> GetAptPackages(Executor& executor, const std::vector<std::string>& names);

// One thing found in apt-cache show's answer, as views into it.
struct AptItem {
  enum Kind {
    kSkipped,     // text: a line without a colon, noted in the debug log
    kVirtual,     // text: a purely virtual name as apt wrote it
    kProblem,     // text: a problem line of the paragraph
    kRecord,      // text, version: the paragraph's record
    kBadName,     // text, version: a record whose name is no package name
    kBadVersion,  // text, version: a record whose version is no version
    kEnd,         // the end of a paragraph
  };
  Kind kind;
  std::string_view text;
  std::string_view version;
  bool operator==(const AptItem&) const = default;
};

// Reads apt-cache show's answer into its items in the order met, paragraph
// by paragraph: paragraphs cut at blank lines, lines trimmed, key and value
// at the first colon. Runs nothing and logs nothing.
std::vector<AptItem> ReadAptShow(std::string_view out);

// Module-private steps, declared here for the tests and the fuzzer.

// The problem texts of a run, joined by line feeds in the order met.
struct Problems {
  std::string text;
  bool any = false;
  void Add(std::string_view problem);
};

// What one show run gives: the records of the paragraphs without problems,
// the providers found for their purely virtual names, those names, and the
// problems of the other paragraphs.
struct ShowReading {
  std::vector<AptPackage> records;
  std::vector<AptPackage> providers;
  std::vector<std::string> virtualNames;
  Problems problems;
};

// Finds the provider of one purely virtual name.
using Resolver = std::function<Expected<Resolution>(std::string_view name)>;

// Walks the items of ReadAptShow in order as they are read: writes each
// skipped line to the debug log and, when resolve is set, resolves each
// virtual name as it comes, so that the log's entries keep the order of
// apt's lines. The resolver's failure ends the walk; its problems
// count as the paragraph's.
Expected<ShowReading> WalkAnswer(std::string_view out, const Resolver& resolve);

}  // namespace brimlet
