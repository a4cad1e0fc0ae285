/*
 * Starts the built program as a child, feeds its standard input, and collects both output streams
 * and the way it ended. Run first builds the environment, the command and their pointer arrays,
 * then forks; the parent pumps the pipes until they close and only then reaps the child. Setenv
 * decides the variables for both Run, through BuildEnv, and EnterChild, so the two ways of
 * starting a child agree. Wrapper handling sits in PrepareCommand, which compares files by
 * identity rather than by name. The rest are small helpers for files, log dates and processor
 * counts.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace harness {

std::string Binary() { return BRIMLET_BINARY; }

namespace {

// The variables a run gets: opts.setenv, and each of these unless the run
// names it itself: the machine's release as trixie's (tests/os-release),
// whatever this machine runs, so that the tests' apt fixtures serve the
// files' "FROM debian:trixie" as this machine's own; and archive bases and a
// cache directory that do not exist, so that no run reaches the network or
// keeps lists in the user's cache directory unless its test says where.
std::vector<std::string> Setenv(const Options& opts) {
  static const std::vector<std::string> kDefaults = {
      "BRIMLET_OS_RELEASE=" BRIMLET_SOURCE_DIR "/tests/os-release",
      "XDG_CACHE_HOME=/nonexistent/brimlet-test-cache",
      "BRIMLET_DEBIAN_MIRROR=file:/nonexistent/debian",
      "BRIMLET_DEBIAN_SECURITY_MIRROR=file:/nonexistent/debian-security",
      "BRIMLET_UBUNTU_MIRROR=file:/nonexistent/ubuntu",
      "BRIMLET_UBUNTU_PORTS_MIRROR=file:/nonexistent/ubuntu-ports",
      "BRIMLET_DEBIAN_SNAPSHOT=file:/nonexistent/snapshot-debian",
      "BRIMLET_UBUNTU_SNAPSHOT=file:/nonexistent/snapshot-ubuntu",
  };
  std::vector<std::string> set = opts.setenv;
  for (const std::string& d : kDefaults) {
    const std::string_view name = std::string_view(d).substr(0, d.find('='));
    bool named = false;
    // Unsetting a default counts as naming it, so the variable is then absent rather than put back
    // with its default value.
    for (const auto& u : opts.unsetenv) named = named || u == name;
    for (const auto& s : opts.setenv) named = named || std::string_view(s).substr(0, s.find('=')) == name;
    if (!named) set.push_back(d);
  }
  return set;
}

// Inherited entries that are unset or replaced are dropped before the new ones are appended, so no
// inherited value can shadow a replacement. A name in both unsetenv and setenv ends up set.
std::vector<std::string> BuildEnv(const Options& opts) {
  const std::vector<std::string> setenv = Setenv(opts);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opts.unsetenv) drop = drop || name == u;
    for (const auto& s : setenv) drop = drop || name == std::string_view(s).substr(0, s.find('='));
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& s : setenv) env.push_back(s);
  return env;
}

// Both outputs are polled together, because a child blocked on a full error pipe would never
// finish its output. A negative in_fd means there is no input; otherwise this function closes
// in_fd itself.
void ReadAll(int out_fd, int err_fd, int in_fd, std::string_view input, Result& r) {
  struct pollfd fds[3];
  size_t written = 0;
  bool out_open = true, err_open = true, in_open = in_fd >= 0;
  char buf[65536];
  while (out_open || err_open || in_open) {
    int n = 0;
    // Positions in fds shift as streams close, so each round records them anew; -1 marks a stream
    // not polled this time.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_fd, POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_fd, POLLIN, 0};
      err_i = n++;
    }
    if (in_open) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    auto drain = [&](int i, int fd, bool& open, std::string& dst) {
      // Any event counts, not just POLLIN: a hang-up arrives as POLLHUP, and only the read that
      // then returns 0 marks the stream as closed.
      if (i < 0 || fds[i].revents == 0) return;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k > 0)
        dst.append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR)
        open = false;
    };
    drain(out_i, out_fd, out_open, r.out);
    drain(err_i, err_fd, err_open, r.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // Empty input gives k = 0, which closes the pipe at once so that the child sees end of file.
      // A failed write, as when the child has quit, closes it too.
      ssize_t k = written < input.size() ? write(in_fd, input.data() + written, input.size() - written) : 0;
      if (k > 0) written += static_cast<size_t>(k);
      if (k <= 0 || written >= input.size()) {
        close(in_fd);
        in_open = false;
      }
    }
  }
}

// The words of BRIMLET_TEST_WRAPPER, split at spaces.
std::vector<std::string> WrapperWords() {
  std::vector<std::string> words;
  const char* text = std::getenv("BRIMLET_TEST_WRAPPER");
  for (std::string_view rest = text != nullptr ? text : ""; !rest.empty();) {
    size_t space = rest.find(' ');
    // A space at position 0 is a leading or doubled one and yields no word: "a  b" gives "a" and
    // "b".
    if (space != 0) words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return words;
}

// A path as a child started in cwd resolves it.
std::string FromDir(const std::string& path, const std::string& cwd) {
  if (path.empty() || path[0] == '/' || cwd.empty()) return path;
  return cwd + "/" + path;
}

// stat follows symbolic links, so a link to the binary is the same file as the binary. A path that
// cannot be examined matches nothing.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The first executable regular file called name in the directories of
// path_env, each relative one taken from cwd; empty when there is none.
std::string SearchPath(std::string_view name, std::string_view path_env, const std::string& cwd) {
  for (;;) {
    size_t colon = path_env.find(':');
    std::string dir(path_env.substr(0, colon));
    // An empty entry means the current directory: with cwd "/t", the path ":/bin" tries
    // "/t/./name" first, then "/bin/name".
    std::string candidate = FromDir((dir.empty() ? "." : dir) + "/" + std::string(name), cwd);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return "";
    path_env.remove_prefix(colon + 1);
  }
}

}  // namespace

// A variable that is unset, empty or made only of spaces means no wrapper.
bool UnderWrapper() { return !WrapperWords().empty(); }

Command PrepareCommand(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& path_env, bool err_open) {
  Command c;
  const std::string& name = argv0.empty() ? program : argv0;
  std::vector<std::string> wrapper = WrapperWords();
  if (!wrapper.empty() && SameFile(FromDir(program, cwd), Binary())) {
    // The wrapper starts the name it is given, with that name as argv[0].
    bool keeps_name = name.find('/') != std::string::npos ? SameFile(FromDir(name, cwd), Binary())
                                                          : SameFile(SearchPath(name, path_env, cwd), Binary());
    if (keeps_name && err_open) {
      // The wrapper is looked up on the test's own PATH, since the run may have given the child a
      // different one.
      const char* own_path = std::getenv("PATH");
      c.path = wrapper[0].find('/') != std::string::npos
                   ? wrapper[0]
                   : SearchPath(wrapper[0], own_path != nullptr ? own_path : "", "");
      if (c.path.empty()) throw std::runtime_error("wrapper not found: " + wrapper[0]);
      c.argv = wrapper;
      c.argv.push_back(name);
      c.argv.insert(c.argv.end(), args.begin(), args.end());
      return c;
    }
    if (!err_open) {
      std::cerr << "harness: run not wrapped: standard error closed\n";
    } else {
      std::cerr << "harness: run not wrapped: argv[0] \"" << name << "\" names no file that is " << program << "\n";
    }
  }
  c.path = program;
  c.argv.push_back(name);
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

Result Run(const std::vector<std::string>& args, const Options& opts) {
  std::string program = opts.program.empty() ? Binary() : opts.program;
  std::vector<std::string> env_s = BuildEnv(opts);
  std::string path_env;
  for (const auto& e : env_s) {
    // The child's PATH, not the test's, decides which file a bare argv0 names.
    if (e.starts_with("PATH=")) path_env = e.substr(5);
  }
  Command cmd = PrepareCommand(program, opts.argv0, args, opts.cwd, path_env);
  // These arrays point into cmd.argv and env_s, which must stay unchanged until execve. They are
  // filled before the fork because a child forked from a threaded test may make only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : cmd.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_p[2], err_p[2], in_p[2];
  // Close-on-exec keeps the original descriptors out of the program; the dup2 copies lack the flag
  // and survive. Otherwise the child would hold the write end of its own input and never see it
  // end.
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0 || pipe2(in_p, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // A test's write to a child that quit early must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // An ignored signal stays ignored across execve, so the default must be restored for the
    // program to meet a broken pipe as it normally would.
    signal(SIGPIPE, SIG_DFL);
    dup2(in_p[0], 0);
    if (opts.close_stdout)
      close(1);
    else
      dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    // Status 126 means the directory could not be entered, 127 that the command could not be
    // executed.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(cmd.path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never reach end of file and ReadAll
  // would not return.
  close(out_p[1]);
  close(err_p[1]);
  close(in_p[0]);
  Result r;
  // Reading comes before waitpid, as a child with more output than a pipe holds could not exit
  // first. It lasts until every holder of the write ends is gone, grandchildren included.
  ReadAll(out_p[0], err_p[0], in_p[1], opts.stdin_data, r);
  close(out_p[0]);
  close(err_p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

std::string TempDir::LinkBinary(std::string_view name) const {
  std::string p = *this / name;
  if (symlink(Binary().c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed");
  return p;
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  std::string s;
  char buf[65536];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(k));
  close(fd);
  return s;
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string MaskDates(std::string_view text) {
  auto is_prefix = [](std::string_view s) {
    // "2026/12/21 09:41:22 "
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      char c = s[i];
      // Only digits and separators are checked, not ranges, so "9999/99/99 99:99:99 " is masked as
      // well.
      if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
  };
  std::string out;
  size_t pos = 0;
  // The bound includes text.size(), so text ending in a line feed gets a last, empty line that
  // adds nothing: "a\n" comes back as "a\n".
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (is_prefix(line)) {
      out += "DATE ";
      out += line.substr(20);
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

void EnterChild(const Options& opts) {
  // Unsetting comes before setting, so a name in both lists ends up set, as in BuildEnv.
  for (const auto& u : opts.unsetenv) unsetenv(u.c_str());
  for (const auto& s : Setenv(opts)) {
    size_t eq = s.find('=');
    setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
  }
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
}

long UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return online;
  // The affinity mask can be narrower than the machine: with 8 processors online and 2 allowed,
  // the result is 2.
  return std::min<long>(online, CPU_COUNT(&set));
}

}  // namespace harness
