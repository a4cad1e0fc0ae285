#include "fake_programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace fake {

Bench::Bench() {
  dir_.LinkBinary();
  // The fakes stand in for apt, and this apt keeps its own cache file: the
  // program then builds none for the run (a test may write another).
  Program("apt-config", "printf \"D='/'\\nC='var/cache/apt'\\nL='var/log/apt'\\nP='pkgcache.bin'\\n\"");
}

std::string Bench::Program(std::string_view name, std::string_view body, int mode) const {
  std::string text = "#!/bin/sh\n";
  for (size_t at = 0;;) {
    size_t hit = body.find("@DIR@", at);
    text.append(body.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    text += dir_.path();
    at = hit + 5;
  }
  text.push_back('\n');
  std::string where = name.find('/') == std::string_view::npos ? "bin/" + std::string(name) : std::string(name);
  return dir_.Write(where, text, mode);
}

harness::Options Bench::Options() const {
  harness::Options opts;
  opts.cwd = dir_.path();
  opts.argv0 = "./brimlet";
  opts.setenv = {"PATH=" + Bin() + ":/usr/bin:/bin", "PWD=" + dir_.path()};
  return opts;
}

harness::Result Bench::Run(const Args& args, const harness::Options& opts) const { return harness::Run(args, opts); }

std::string Bench::Log() const { return harness::MaskDates(harness::ReadFile(LogPath())); }

std::vector<std::string> ReadWords(const std::string& path) {
  std::string text = harness::ReadFile(path);
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
    words.push_back(text.substr(start, nul - start));
  }
  if (start != text.size()) words.push_back("(unterminated) " + text.substr(start));
  return words;
}

namespace {

// The descriptor the child gets for one stream, or -1 for none; a file's
// path is left in path so that it can be read back.
int OpenStream(Stream how, std::string& path) {
  if (how == Stream::kClosed) return -1;
  if (how == Stream::kBrokenPipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    close(p[0]);  // nobody will ever read what is written there
    return p[1];
  }
  const char* base = std::getenv("TMPDIR");
  path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brimlet-stream-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  return fd;
}

std::string TakeFile(const std::string& path) {
  if (path.empty()) return "";
  std::string text = harness::ReadFile(path);
  unlink(path.c_str());
  return text;
}

}  // namespace

harness::Result RunWithStreams(const Args& args, const harness::Options& opts, Stream out, Stream err) {
  std::string program = opts.program.empty() ? harness::Binary() : opts.program;
  const char* own_path = std::getenv("PATH");
  std::string path_env = own_path != nullptr ? own_path : "";
  for (const auto& s : opts.setenv) {
    if (s.starts_with("PATH=")) path_env = s.substr(5);
  }
  // Under a wrapper the program is started through it, as harness::Run does.
  harness::Command cmd = harness::PrepareCommand(program, opts.argv0, args, opts.cwd, path_env, err != Stream::kClosed);
  std::vector<char*> argv;
  for (auto& a : cmd.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out_path, err_path;
  int out_fd = OpenStream(out, out_path);
  int err_fd = OpenStream(err, err_path);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // An ignored SIGPIPE would be inherited across exec and hide the fault.
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, 0);
    if (out_fd < 0)
      close(1);
    else
      dup2(out_fd, 1);
    if (err_fd < 0)
      close(2);
    else
      dup2(err_fd, 2);
    harness::EnterChild(opts);
    execv(cmd.path.c_str(), argv.data());
    _exit(127);
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  harness::Result r;
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.out = TakeFile(out_path);
  r.err = TakeFile(err_path);
  return r;
}

}  // namespace fake
