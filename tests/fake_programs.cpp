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
  dir_.Write("bin/.keep", "");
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

harness::Result Bench::Run(const Args& args, const harness::Options& opts) const {
  return harness::Run(args, opts);
}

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

harness::Result RunIntoBrokenPipe(const Args& args, const harness::Options& opts) {
  std::string program = opts.program.empty() ? harness::Binary() : opts.program;
  std::vector<std::string> argv_s = {opts.argv0.empty() ? program : opts.argv0};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_p[2], err_p[2];
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  close(out_p[0]);  // nobody will ever read what the program prints
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // An ignored SIGPIPE would be inherited across exec and hide the fault.
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    for (const auto& u : opts.unsetenv) unsetenv(u.c_str());
    for (const auto& s : opts.setenv) {
      size_t eq = s.find('=');
      setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
    }
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_p[1]);
  close(err_p[1]);
  harness::Result r;
  char buf[4096];
  for (;;) {
    ssize_t k = read(err_p[0], buf, sizeof buf);
    if (k > 0) {
      r.err.append(buf, static_cast<size_t>(k));
    } else if (k == 0 || errno != EINTR) {
      break;
    }
  }
  close(err_p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

}  // namespace fake
