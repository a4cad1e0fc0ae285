/*
 * Cleans and joins paths by their text alone, and asks the system for the current directory.
 * AbsolutePath leaves the clean-up to CleanPath, which never looks at the disk: ".." after a
 * symbolic link removes the link's name and does not lead to its target's parent.
 */
#include "path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brimlet {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(i, slash - i);
    i = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // In "a/../.." the first ".." removes "a" and the second stays; under a root it would be
      // dropped.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += elems[k];
  }
  if (out.empty()) out.push_back('.');  // not = ".": g++ 12 -O3 warns falsely (-Wrestrict)
  return out;
}

std::string AbsolutePath(std::string_view path, std::string_view wd) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  // Joining to an empty wd would turn "x" into "/x".
  if (wd.empty()) return CleanPath(path);
  std::string joined(wd);
  joined.push_back('/');
  joined += path;
  return CleanPath(joined);
}

std::string WorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat a {
    }, b{};
    if (stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return pwd;
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    // The buffer doubles from 4096 bytes to 2 MiB at most.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace brimlet
