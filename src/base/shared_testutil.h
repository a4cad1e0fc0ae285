// Helpers shared by the unit tests and the black-box tests; built into test
// programs only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet {

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it
// at the end, also when a test took away its own permissions.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;
  // Writes a file below the directory (creating parent folders) with exactly
  // mode and returns its path.
  std::string Write(std::string_view name, std::string_view content, int mode = 0644) const;
  // An executable shell script of "#!/bin/sh\n" + body + "\n"; returns its path.
  std::string Script(std::string_view name, std::string_view body) const;
  // Creates a directory below this one (and its parents); returns its path.
  std::string Mkdir(std::string_view name) const;

 private:
  std::string path_;
};

// size bytes of output dense with what the JSON text escapes: a line feed, a
// quote, a control byte, <, an accented letter, U+2028 and an invalid byte
// every few bytes.
std::string Dense(size_t size);

}  // namespace brimlet
