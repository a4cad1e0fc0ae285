// What the stage reader's files share: the instructions of a Dockerfile as
// the stage reader sees them (dockerfile_stage_words.cpp), the expansion of
// their words with the ARGs and ENVs in scope, each byte's place in the file
// kept (the same file), the release an image names (dockerfile_stage_image.cpp)
// and the facts of a RUN (dockerfile_stage_run.cpp). The tests and the fuzz
// target use the image reading directly.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dockerfile_internal.h"
#include "dockerfile_stage.h"

namespace brimlet::stage {

inline constexpr size_t kNowhere = static_cast<size_t>(-1);

// One instruction: its keyword in lower case, its arguments as one logical
// line (continuations joined, comment lines inside dropped) with the file
// offset of each byte, and the bodies of its heredocs.
struct Instruction {
  std::string keyword;
  size_t line = 0;      // of the keyword
  size_t lastLine = 0;  // of its last byte, heredoc bodies included
  std::string text;     // the arguments, after the keyword's blank
  std::vector<size_t> at;
  std::vector<std::pair<size_t, size_t>> bodies;  // the heredoc bodies' bytes in the file, in order
  std::vector<bool> bodyExpands;                  // per body: its delimiter was not quoted
};

struct Instructions {
  std::vector<Instruction> instructions;
  char escape = '\\';
};

Instructions ReadInstructions(std::string_view file, const dockerfile::Lines& lines);

// A text made by expansion, with the file offset of each byte (kNowhere for
// a byte that is not the file's own, as written there).
struct Expanded {
  std::string text;
  std::vector<size_t> at;
  std::vector<std::string> missing;  // variables without a value it needed
  bool unread = false;               // it holds a command substitution or an expansion not read
  void Append(std::string_view s, size_t offset) {
    text.append(s);
    for (size_t i = 0; i < s.size(); ++i) at.push_back(offset == kNowhere ? kNowhere : offset + i);
  }
  void AppendExpanded(const Expanded& e) {
    text.append(e.text);
    at.insert(at.end(), e.at.begin(), e.at.end());
  }
  // Whether bytes [b, e) are the file's own bytes, one after another.
  bool Contiguous(size_t b, size_t e) const {
    if (b >= e || e > at.size() || at[b] == kNowhere) return false;
    for (size_t i = b + 1; i < e; ++i)
      if (at[i] != at[b] + (i - b)) return false;
    return true;
  }
};

// A variable an ARG or ENV defines.
struct Variable {
  bool hasValue = false;  // an ARG without a default has none
  Expanded value;
  size_t line = 0;        // the instruction that gave the value
  size_t definition = 0;  // that instruction's first byte: the same for every stage that uses it
  bool environment = false;
};

// The variables an instruction sees: the stage's ENVs (a parent's kept)
// over its ARGs.
struct Scope {
  std::map<std::string, Variable, std::less<>> args;
  std::map<std::string, Variable, std::less<>> envs;
  const Variable* Find(std::string_view name) const {
    if (auto e = envs.find(name); e != envs.end()) return &e->second;
    if (auto a = args.find(name); a != args.end()) return &a->second;
    return nullptr;
  }
};

enum class Quoting {
  kShell,    // quotes removed, expansions made, as the shell reads a word
  kHeredoc,  // expansions made, quotes kept, as in the body of an unquoted heredoc
};

// The text of s's bytes [from, to) expanded; at gives each byte's file offset.
Expanded Expand(std::string_view s, const std::vector<size_t>& at, size_t from, size_t to, const Scope& scope,
                Quoting quoting);

// The next word of s from i, as the shell cuts words: [begin, end), quotes
// and expansions kept whole; begin == end at the end.
std::pair<size_t, size_t> NextWord(std::string_view s, size_t i);

// The release an image reference names (after its ARGs are substituted).
struct ImageRelease {
  std::string distribution;  // "debian", "ubuntu" or "" when it cannot be told
  std::string release;
  std::string alias;         // the alias the tag gave ("stable", "latest"), "" for a code name or number
  std::string architecture;  // from an architecture's own repository (arm64v8/debian), else ""
  std::string unknown;       // why the release cannot be told
};

ImageRelease ReadImageRelease(std::string_view image);

// The Debian architecture of a --platform value ("linux/arm64" -> "arm64"),
// or "" when it names none.
std::string PlatformArchitecture(std::string_view platform);

// Whether a word is a Debian architecture's name.
bool IsArchitectureName(std::string_view s);

// Whether s begins with a snapshot stamp, YYYYMMDDTHHMMSSZ.
bool IsStamp(std::string_view s);

// What one RUN, COPY or ADD instruction tells of its stage.
struct RunFacts {
  std::vector<std::string> architectures;  // dpkg --add-architecture, in order
  std::vector<StageStamp> stamps;
  std::vector<StageSource> sources;
  std::vector<StageNotice> notices;
  std::vector<std::string> shellSet;  // variables the shell sets in it
};

void ReadRunFacts(std::string_view file, const Instruction& instruction, const dockerfile::Lines& lines,
                  const Scope& scope, RunFacts& out);

// Whether a host is one of the Debian or Ubuntu archives' own.
bool IsOfficialHost(std::string_view host);

}  // namespace brimlet::stage
