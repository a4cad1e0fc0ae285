// Runs the built program as a child process for black-box tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared_testutil.h"

namespace harness {

// The path of the built program.
std::string Binary();

// The list of commands that ends the usage text (shared_testutil.h).
using brimlet::kCommandList;

struct Options {
  std::string cwd;                    // empty: the test's own directory
  std::string argv0;                  // empty: the binary's path
  std::string program;                // empty: the binary's path
  std::vector<std::string> setenv;    // "NAME=VALUE" added or replaced
  std::vector<std::string> unsetenv;  // names removed
  std::string stdin_data;             // fed to standard input
  bool close_stdout = false;          // start with standard output closed
};

struct Result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, else 0
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the program (Binary() unless opts.program is set) with args.
// Under a wrapper (see UnderWrapper) a run of the built program goes through it.
Result Run(const std::vector<std::string>& args, const Options& opts = {});

// True when BRIMLET_TEST_WRAPPER holds a command prefix (words separated by
// spaces, a memory checker say) through which Run starts the built program.
// Tests of timing or peak memory skip themselves then.
bool UnderWrapper();

// What to execute for a run of program as argv0 with args, from directory
// cwd (empty: the current one) with the child's PATH: the program itself,
// or, when it is the built program under a wrapper, the wrapper with the
// program appended. The wrapper is handed argv0 in place of the program when
// that names the same file (found from cwd, or on PATH for a bare name), so
// the program still sees argv0 as its argv[0]; when argv0 names no such file
// the run is not wrapped, and a note says so on standard error. A wrapper
// reports on standard error, so a run that starts with it closed
// (err_open false) is not wrapped either.
struct Command {
  std::string path;               // the file to execute
  std::vector<std::string> argv;  // its argument vector, argv[0] first
};
Command PrepareCommand(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& path_env, bool err_open = true);

// The shared temporary directory, which can also link to the built program.
class TempDir : public brimlet::TempDir {
 public:
  // Places a symbolic link named "brimlet" to the built program and returns its path.
  std::string LinkBinary(std::string_view name = "brimlet") const;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Replaces each "YYYY/MM/DD HH:MM:SS " that begins a line with "DATE ".
std::string MaskDates(std::string_view text);

// In a child just forked to run the program: applies opts' environment
// changes and working directory; ends the child with status 126 when the
// directory cannot be entered.
void EnterChild(const Options& opts);

// The processors the program may use: it runs no more children at once.
long UsableProcessors();

}  // namespace harness
