// The command line's flags: -debug and -replayfile, with one or two dashes,
// ahead of the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

struct Flags {
  bool debug = false;
  std::string replayFilename;
  std::vector<std::string> unparsedFlags;  // the positional arguments
};

struct ParseResult {
  enum Status { kOk, kHelp, kError };
  Status status = kOk;
  Flags flags;
  std::string message;  // the parser's message for kError
};

// Parses the arguments that follow the invocation path. Never exits.
ParseResult ParseFlags(const std::vector<std::string>& args);

// The usage text, naming the program by its invocation path.
std::string Usage(std::string_view invocation_path);

}  // namespace brimlet
