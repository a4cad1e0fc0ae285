// The command line's flags: -check, -closure, -debug, -no-install-recommends,
// -replayfile, -version and -write, with one or two dashes, ahead of the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

struct Flags {
  bool debug = false;
  bool noInstallRecommends = false;  // install-list: apt-get --no-install-recommends
  bool check = false;    // pin-dockerfile: show what would change, write nothing
  bool closure = false;  // pin-dockerfile: pin what each install brings in too
  bool write = false;    // pin-dockerfile: rewrite the files in place
  std::string replayFilename;
  std::vector<std::string> unparsedFlags;  // the positional arguments
};

struct ParseResult {
  enum Status { kOk, kHelp, kVersion, kError };
  Status status = kOk;
  Flags flags;
  std::string message;  // the parser's message for kError
};

// Parses the arguments that follow the invocation path. Never exits.
ParseResult ParseFlags(const std::vector<std::string>& args);

// The usage text, naming the program by its invocation path.
std::string Usage(std::string_view invocation_path);

// The version line of -version: the program's name and version.
std::string VersionLine(std::string_view version);

}  // namespace brimlet
