// A run directory for black-box tests that stand fake programs (apt-cache,
// say) in for the machine's own, first on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace fake {

using Args = std::vector<std::string>;

// A temporary directory with ./brimlet linked to the built program and a
// bin/ directory that comes first on PATH, holding only an apt-config whose
// apt keeps its own cache file.
class Bench {
 public:
  Bench();

  const harness::TempDir& dir() const { return dir_; }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  // The directory where the fake programs go.
  std::string Bin() const { return dir_ / "bin"; }

  // Writes bin/NAME (or NAME, when it holds a slash, below the directory)
  // as a /bin/sh script with body; every "@DIR@" in body becomes the
  // directory's path. Returns the script's path.
  std::string Program(std::string_view name, std::string_view body, int mode = 0755) const;

  // Options that run ./brimlet in the directory with PATH = bin, then the
  // system's directories, and PWD set to match.
  harness::Options Options() const;
  harness::Result Run(const Args& args) const { return Run(args, Options()); }
  harness::Result Run(const Args& args, const harness::Options& opts) const;

  // The log of ./brimlet, dates masked.
  std::string Log() const;
  std::string LogPath() const { return dir_ / "brimlet.log"; }

 private:
  harness::TempDir dir_;
};

// The words of a file written by `printf '%s\0' "$@"`: each ended by a NUL.
std::vector<std::string> ReadWords(const std::string& path);

// What a standard stream of the program is connected to.
enum class Stream {
  kFile,        // a file, read back into the result
  kClosed,      // no descriptor at all
  kBrokenPipe,  // a pipe whose reading end is already closed
};

// Runs the program (opts.program, argv0, cwd and environment as
// harness::Run) with standard output and standard error as given, standard
// input from /dev/null and SIGPIPE at its default action.
harness::Result RunWithStreams(const Args& args, const harness::Options& opts, Stream out, Stream err);

// A fake apt-cache's answer: the one record of package foo.
inline constexpr const char* kFooRecord = "printf 'Package: foo\\nVersion: 1.0\\n'";

// The log's first entry of a -debug run in the bench, dates masked.
inline std::string CreatedEntry(const Bench& b) { return "DATE Debug log created at " + b.LogPath() + "\n"; }

}  // namespace fake
