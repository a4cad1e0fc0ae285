// The lister's steps, for its tests and fuzz target and shared by its files:
// apt-cache show's answer read into items, the walk that turns them into
// records (apt_show.cpp), and the resolvers found ahead of the walk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "package.h"
#include "resolve.h"

namespace brimlet {

// One thing found in apt-cache show's answer, as views into it.
struct AptItem {
  enum Kind {
    kSkipped,        // text: a line without a colon, noted in the debug log
    kVirtual,        // text: a purely virtual name as apt wrote it
    kProblem,        // text: a problem line of the paragraph
    kRecord,         // text, version, arch: the paragraph's record
    kInstalledOnly,  // text, version, arch: a record of the installed package alone (a
                     // Status line, no Filename line)
    kBadName,        // text, version: a record whose name is no package name
    kBadVersion,     // text, version: a record whose version is no version
    kEnd,            // the end of a paragraph
  };
  Kind kind;
  std::string_view text;
  std::string_view version;
  std::string_view arch = {};  // a record's Architecture line, or empty
  bool operator==(const AptItem&) const = default;
};

// Reads apt-cache show's answer into its items in the order met, paragraph
// by paragraph: paragraphs cut at blank lines, lines trimmed, key and value
// at the first colon. Runs nothing and logs nothing. The run itself walks
// the answer as it reads it (WalkAnswer); this list is for tests.
std::vector<AptItem> ReadAptShow(std::string_view out);

// One record of the answer: its pin (Name, Version, InstalledOnly) and the
// architecture apt gave it ("amd64", "all"; empty when the record has no
// Architecture line), which tells which name asked for it.
struct ShownRecord {
  AptPackage pin;
  std::string architecture;
  bool operator==(const ShownRecord&) const = default;
};

// A purely virtual name as apt wrote it in its notice, with the provider
// the resolver found for it (none when the walk resolves nothing).
struct VirtualName {
  std::string name;
  std::optional<AptPackage> provider;
  bool operator==(const VirtualName&) const = default;
};

// What one show run gives: the records of the paragraphs without problems,
// their purely virtual names each with its provider, and the problems of
// the other paragraphs (each paragraph's joined as one).
struct ShowReading {
  std::vector<ShownRecord> records;
  std::vector<VirtualName> virtuals;
  AptProblems problems;
};

// Finds the provider of one purely virtual name.
using Resolver = std::function<Expected<Resolution>(std::string_view name)>;

// Walks the items of the answer in order as they are read: writes each
// skipped line to the debug log and, when resolve is set, resolves each
// virtual name as it comes, so that the log's entries keep the order of
// apt's lines. The resolver's failure ends the walk; its problems
// count as the paragraph's.
Expected<ShowReading> WalkAnswer(std::string_view out, const Resolver& resolve);

// Tells the executor of the resolver commands that the walk will ask for
// after the virtual name whose line begins at from in out, so that it may
// run them side by side.
void PrefetchResolvers(Executor& executor, std::string_view out, size_t from);

}  // namespace brimlet
