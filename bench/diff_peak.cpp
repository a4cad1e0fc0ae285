// The diff that pin-dockerfile -check writes, of two files given by name,
// to standard output: for measuring the diff's time and peak memory apart
// from the rest of a run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "unified_diff.h"

namespace {

bool readAll(const char* name, std::string& out) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, after;
  if (argc != 3 || !readAll(argv[1], before) || !readAll(argv[2], after)) {
    std::fputs("usage: diff_peak BEFORE AFTER\n", stderr);
    return 2;
  }
  const std::string diff = brimlet::UnifiedDiff("Dockerfile", before, after);
  return std::fwrite(diff.data(), 1, diff.size(), stdout) == diff.size() ? 0 : 1;
}
