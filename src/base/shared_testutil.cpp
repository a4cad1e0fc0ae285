/*
 * Gives tests a directory of their own, helpers that fill it, and awkward sample output. The
 * constructor makes the directory, the other methods build paths below it, and the destructor
 * removes the tree, so a path they return is of use only while the TempDir lives. Setup failures
 * throw, whereas cleanup ignores errors.
 */
#include "shared_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brimlet {

TempDir::TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  // Paths the tests compare with cleaned ones must not hold "//".
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = base + "/brimlet-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes a test made so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before the iterator steps into the directory, which it could not read
    // otherwise. Links are left out because chmod follows them and would alter a target that may
    // lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view content, int mode) const {
  std::string p = *this / name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + p);
  size_t off = 0;
  while (off < content.size()) {
    // write may take fewer bytes than asked, so the loop goes on from off.
    ssize_t k = write(fd, content.data() + off, content.size() - off);
    if (k <= 0) throw std::runtime_error("short write " + p);
    off += static_cast<size_t>(k);
  }
  close(fd);
  // open applies the umask to mode and ignores mode for a file that exists; chmod sets it exactly
  // in both cases.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string TempDir::Script(std::string_view name, std::string_view body) const {
  return Write(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

std::string TempDir::Mkdir(std::string_view name) const {
  std::string p = *this / name;
  std::filesystem::create_directories(p);
  return p;
}

std::string Dense(size_t size) {
  static constexpr std::string_view kPattern = "ab\ncd\"e\x01f<g\xc3\xa9h\xe2\x80\xa8i\xffj\\";
  std::string out;
  while (out.size() < size) out += kPattern;
  // The cut may fall inside a character: size 11 ends with the lone byte C3.
  out.resize(size);
  return out;
}

}  // namespace brimlet
