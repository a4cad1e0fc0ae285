// One apt cache per run, against the real apt over the hermetic fixture,
// which keeps no cache file as container images do. apt-cache is wrapped so
// that each run notes its arguments, its APT_CONFIG and what the run's
// private directory held at its start. The answers, reports and logs are
// those of a run where apt keeps its own cache, byte for byte; the cache is
// written by the first apt run, read only once complete, and gone at every
// end; apt-get's planner log is left alone; nothing is handed out where
// another user could replace it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apt_e2e.h"

namespace {

using namespace apt_e2e;

// One apt-cache run as the wrapper noted it.
struct Note {
  std::string args;
  std::string config;  // its APT_CONFIG
  std::string held;    // the private directory's entries, and the cache file's inode
};

class AptCacheTest : public AptE2eTest {
 protected:
  void SetUp() override {
    AptE2eTest::SetUp();
    wrap_.Write("notes", "");
    const std::string real = harness::FindInPath("apt-cache");
    ASSERT_FALSE(real.empty());
    wrap_.Script("bin/apt-cache",
                 "d=$(ls -d \"$TMPDIR\"/brimlet-apt.* 2>/dev/null) held=\n"
                 "[ -n \"$d\" ] && held=$(ls \"$d\" | tr '\\n' ' ')$(stat -c %i \"$d/pkgcache.bin\" 2>/dev/null)\n"
                 "printf '%s|%s|%s\\n' \"$*\" \"${APT_CONFIG:-}\" \"$held\" >> " +
                     wrap_ / "notes" +
                     "\n"
                     "if [ \"$held\" = 'apt.conf planner.conf ' ]; then\n"
                     "  cp \"$APT_CONFIG\" " +
                     wrap_ / "private.conf" + "; stat -c %a \"$d\" > " + wrap_ / "mode" +
                     "\n"
                     "fi\n"
                     "if [ -e " +
                     wrap_ / "slow" +
                     " ]; then\n"
                     "  trap 'echo got $$ >> " +
                     wrap_ / "slow-notes" +
                     "; exit 143' TERM\n"
                     "  echo start $$ >> " +
                     wrap_ / "slow-notes" +
                     "\n"
                     "  sleep 0.3 & wait $!\n"
                     "  echo done $$ >> " +
                     wrap_ / "slow-notes" +
                     "\n"
                     "fi\n"
                     "exec " +
                     real + " \"$@\"");
    ownCache_ = conf_.Write(
        "own.conf", "#include \"" + fx_->config() + "\";\nDir::Cache::pkgcache \"" + conf_ / "pkgcache.bin" + "\";\n");
  }

  // The fixture's environment with the wrapper first on PATH and TMPDIR in tmp.
  Options Env(const std::string& config, const std::string& tmp) const {
    Options opts = AptEnv();
    opts.setenv[0] = "APT_CONFIG=" + config;
    opts.setenv.push_back("PATH=" + wrap_ / "bin" + ":/usr/bin:/bin");
    opts.setenv.push_back("TMPDIR=" + tmp);
    return opts;
  }

  std::vector<Note> Notes() const {
    std::vector<Note> notes;
    std::istringstream in(harness::ReadFile(wrap_ / "notes"));
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find('|'), b = line.find('|', a + 1);
      notes.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    wrap_.Write("notes", "");
    return notes;
  }

  // The names a run left in a directory, each followed by a blank.
  static std::string Left(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) text += n + " ";
    return text;
  }

  // The run's log with dates masked and its own path as LOG.
  static std::string Log(const TempDir& dir) {
    return ReplaceAll(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")), dir / "brimlet.log", "LOG");
  }

  // Checks that the notes are those of a shared cache. The writer, the
  // first run or (firstWrites false, a command that surely makes one apt
  // run only) the second, has the private configuration (which includes the
  // caller's file, by its absolute path) and no cache yet, and every later
  // run the same configuration and the one complete cache file it wrote. A
  // first run that is no writer has the caller's configuration, config;
  // without a second, nothing is made.
  void ExpectShared(const std::vector<Note>& notes, const std::string& config, const std::string& included,
                    bool firstWrites) {
    ASSERT_FALSE(notes.empty());
    size_t writer = 0;
    if (!firstWrites) {
      EXPECT_EQ(notes[0].config, config) << notes[0].args;
      EXPECT_EQ(notes[0].held, "") << notes[0].args;
      writer = 1;
      if (notes.size() == 1) {
        EXPECT_FALSE(harness::FileExists(wrap_ / "mode"));
        return;
      }
    }
    std::string held;
    const std::string& shared = notes[writer].config;
    EXPECT_TRUE(shared.ends_with("/apt.conf") && shared.find("/brimlet-apt.") != std::string::npos) << shared;
    EXPECT_EQ(notes[writer].held, "apt.conf planner.conf ") << notes[writer].args;
    for (size_t i = writer + 1; i < notes.size(); ++i) {
      const Note& n = notes[i];
      EXPECT_EQ(n.config, shared) << n.args;
      EXPECT_TRUE(n.held.starts_with("apt.conf pkgcache.bin planner.conf ")) << n.args << ": " << n.held;
      if (held.empty()) held = n.held;
      EXPECT_EQ(n.held, held) << n.args << ": the cache file changed";
    }
    EXPECT_EQ(harness::ReadFile(wrap_ / "mode"), "700\n");
    EXPECT_TRUE(harness::ReadFile(wrap_ / "private.conf").starts_with("#include \"" + included + "\";\n"))
        << harness::ReadFile(wrap_ / "private.conf");
    std::filesystem::remove(wrap_ / "mode");
    std::filesystem::remove(wrap_ / "private.conf");
  }

  // The debug entry of a run whose writer saved no cache, dates masked.
  static std::string NoCacheEntry(const Note& writer) {
    const std::string& conf = writer.config;
    return "DATE apt's cache is not shared by this run's apt runs, each builds its own: the first apt run saved no "
           "cache " +
           conf.substr(0, conf.size() - std::string("apt.conf").size()) + "pkgcache.bin\n";
  }

  TempDir wrap_, conf_;
  std::string ownCache_;
};

// Every answer, report and log is the one of a run where apt keeps its own
// cache, and the private directory is gone after success and failure alike.
// Where apt keeps its own cache, the children get the planner's file alone,
// from the first where two apt runs surely come, otherwise from the second.
TEST_F(AptCacheTest, AnswersAreThoseOfARunWithItsOwnCache) {
  const struct {
    std::string name;
    Args args;
  } cases[] = {
      {"virtual names resolved side by side", {"normalized-list", "virt-many", "alpha", "virt-one"}},
      {"one virtual name", {"normalized-list", "virt-one"}},
      {"a virtual name without providers fails", {"normalized-list", "alpha", "ghost-virt"}},
      {"a typo beside a virtual name fails", {"normalized-list", "alpha", "nosuch", "virt-one"}},
      {"concrete names need one apt run", {"normalized-list", "gamma", "alpha"}},
      {"apt-cache fails on unknown names", {"normalized-list", "nosuch"}},
      {"an install of virtual names", {"install-list", "virt-many", "alpha", "virt-one"}},
      {"an install of concrete names", {"install-list", "gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // install-list surely makes a second apt run, normalized-list of several
    // names likely: their first apt run writes the cache.
    const bool firstWrites = c.args[0] == "install-list" || c.args.size() > 2;
    for (bool debug : {false, true}) {
      Args args = c.args;
      if (debug) args.insert(args.begin(), "-debug");
      TempDir own, shared;
      const Result want = RunIn(own, args, Env(ownCache_, own.Mkdir("tmp")));
      const std::vector<Note> ownNotes = Notes();
      for (size_t i = 0; i < ownNotes.size(); ++i) {
        const Note& n = ownNotes[i];
        if (i == 0 && !firstWrites) {
          EXPECT_EQ(n.config, ownCache_) << n.args;
        } else {
          EXPECT_TRUE(n.config.starts_with(own / "tmp/brimlet-apt-conf.")) << n.args << ": " << n.config;
        }
        EXPECT_EQ(n.held, "") << n.args;
      }
      const Result got = RunIn(shared, args, Env(fx_->config(), shared.Mkdir("tmp")));
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(Log(shared), Log(own));
      ExpectShared(Notes(), fx_->config(), fx_->config(), firstWrites);
      EXPECT_EQ(Left(own / "tmp"), "");
      EXPECT_EQ(Left(shared / "tmp"), "");
    }
  }
}

// A relative APT_CONFIG still applies, from the working directory: its
// repository is the one read.
TEST_F(AptCacheTest, TheCallersAptConfigStillApplies) {
  TempDir run;
  run.LinkBinary();
  Options opts = Env("apt.conf", run.Mkdir("tmp"));
  opts.program = run / "brimlet";
  opts.cwd = fx_->root();
  const Result r = harness::Run({"normalized-list", "virt-one"}, opts);
  EXPECT_EQ(r.out, "beta=1:2.0-1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  ExpectShared(Notes(), "apt.conf", fx_->config(), false);
  EXPECT_EQ(Left(run / "tmp"), "");
}

// Where no private directory can be had, apt builds its cache at each run,
// as without the program's help: the same answer, a debug entry, nothing
// left. Where the first run cannot write the cache (a file size limit that
// the cache file exceeds ends it by SIGXFSZ, as a full disk would end its
// writing), it runs again as without the program's help.
TEST_F(AptCacheTest, ATmpdirThatCannotTakeTheCacheChangesNothingButADebugEntry) {
  // A wrapper such as valgrind keeps files of its own in TMPDIR, so it could not start.
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper needs the TMPDIR taken away here";
  // One name: the show runs as it would without the program's help, and the
  // first resolver is the writer.
  const Args args = {"-debug", "normalized-list", "virt-many"};
  TempDir own;
  const Result want = RunIn(own, args, Env(ownCache_, own.Mkdir("tmp")));
  Notes();
  const std::string entry = "DATE apt's cache is not shared by this run's apt runs, each builds its own: ";

  TempDir missing;
  Result r = RunIn(missing, args, Env(fx_->config(), missing / "none"));
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(r.err, want.err);
  const std::string log = Log(missing);
  const std::string why = entry + "mkdtemp " + missing / "none/brimlet-apt.XXXXXX: no such file or directory\n";
  EXPECT_NE(log.find(why), std::string::npos) << log;
  EXPECT_EQ(ReplaceAll(log, why, ""), ReplaceAll(Log(own), own / "tmp/", missing / "none/"));
  for (const Note& n : Notes()) EXPECT_EQ(n.config, fx_->config()) << n.args;

  TempDir limited;
  limited.LinkBinary();
  Options opts = Env(fx_->config(), limited.Mkdir("tmp"));
  opts.program = harness::FindInPath("bash");
  opts.cwd = limited.path();
  opts.setenv.push_back("PWD=" + limited.path());
  Args line = {"-c", "ulimit -f 256 && exec ./brimlet \"$@\"", "bash"};
  line.insert(line.end(), args.begin(), args.end());
  r = harness::Run(line, opts);
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(r.err, want.err);
  const std::string limitedLog =
      ReplaceAll(harness::MaskDates(harness::ReadFile(limited / "brimlet.log")), limited / "brimlet.log", "LOG");
  const std::vector<Note> notes = Notes();
  // The show, the writer (the first resolver), the writer again and the
  // later runs with the planner's configuration.
  ASSERT_GE(notes.size(), 3u);
  const std::string saved = NoCacheEntry(notes[1]);
  EXPECT_NE(limitedLog.find(saved), std::string::npos) << limitedLog;
  EXPECT_EQ(ReplaceAll(limitedLog, saved, ""), Log(own));
  EXPECT_EQ(notes[0].config, fx_->config());
  EXPECT_EQ(notes[2].args, notes[1].args);
  for (size_t i = 2; i < notes.size(); ++i) EXPECT_TRUE(notes[i].config.ends_with("/planner.conf")) << notes[i].config;
  EXPECT_EQ(Left(limited / "tmp"), "");
}

// A TMPDIR that is full or read-only, each a file system of its own mounted
// in a user and mount namespace, where the machine allows one.
TEST_F(AptCacheTest, AFullOrReadOnlyTmpdirChangesNothingButADebugEntry) {
  const std::string unshare = harness::FindInPath("unshare");
  if (unshare.empty()) GTEST_SKIP() << "no unshare";
  const Args args = {"-debug", "normalized-list", "virt-many", "alpha"};
  TempDir own;
  const Result want = RunIn(own, args, Env(ownCache_, own.Mkdir("tmp")));
  Notes();
  const std::string entry = "DATE apt's cache is not shared by this run's apt runs, each builds its own: ";
  const struct {
    std::string name;
    std::string mount;  // options of the tmpfs at TMPDIR
    std::string why;    // the reason in the debug entry, after the first words
    bool planner;       // the last run still got the planner's configuration
  } cases[] = {
      {"full", "size=16k", "the first apt run saved no cache ", true},
      {"read-only", "ro", "mkdtemp @TMP@/brimlet-apt.XXXXXX: read-only file system\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    run.LinkBinary();
    const std::string tmp = run.Mkdir("tmp");
    Options opts = Env(fx_->config(), tmp);
    opts.program = unshare;
    opts.cwd = run.path();
    opts.setenv.push_back("PWD=" + run.path());
    // What the run left in the file system is seen from inside only.
    Args line = {"--user",
                 "--map-root-user",
                 "--mount",
                 "sh",
                 "-c",
                 "mount -t tmpfs -o " + c.mount +
                     " tmpfs \"$TMPDIR\" || exit 77\n"
                     "./brimlet \"$@\"; s=$?; ls -A \"$TMPDIR\" > " +
                     run / "left" + "; exit $s",
                 "sh"};
    line.insert(line.end(), args.begin(), args.end());
    const Result r = harness::Run(line, opts);
    if (r.status == 77) GTEST_SKIP() << "no namespace to mount a file system in: " << r.err;
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
    const std::string log =
        ReplaceAll(harness::MaskDates(harness::ReadFile(run / "brimlet.log")), run / "brimlet.log", "LOG");
    const std::string why = entry + ReplaceAll(c.why, "@TMP@", tmp);
    const size_t at = log.find(why);
    ASSERT_NE(at, std::string::npos) << log;
    // apt's own words after the status, up to the next entry.
    const size_t end = log.find("\nDATE ", at + why.size() - 1);
    EXPECT_EQ(log.substr(0, at) + log.substr(end + 1), Log(own));
    EXPECT_EQ(harness::ReadFile(run / "left"), "");
    const std::vector<Note> notes = Notes();
    ASSERT_FALSE(notes.empty());
    if (c.planner) {
      EXPECT_TRUE(notes.back().config.ends_with("/planner.conf")) << notes.back().config;
    } else {
      EXPECT_EQ(notes.back().config, fx_->config());
    }
  }
}

// SIGTERM while a child runs, at each stage of a run that shares the cache
// (the first command, the writer, a reader behind it), a moment after the
// child started or at once: the child running then gets it, the run ends
// with its report, no child outlives it, and nothing is left in TMPDIR.
TEST_F(AptCacheTest, ASignalAtEveryStageIsPassedOnAndLeavesNothing) {
  wrap_.Write("slow", "");
  // One name, so that its first run is no writer.
  const Args normalized = {"normalized-list", "virt-many"};
  const struct {
    std::string name;
    Args args;
    size_t child;  // the signal comes once this many apt-cache runs have started
    int delayMs;   // and this much later
  } cases[] = {
      {"the first command, a writer", {"install-list", "alpha"}, 1, 0},
      {"the first command, a writer, later", {"install-list", "alpha"}, 1, 100},
      {"the first command, no writer", normalized, 1, 0},
      {"the writer behind it", normalized, 2, 0},
      {"the writer behind it, later", normalized, 2, 100},
      {"a reader", normalized, 3, 0},
      {"a reader, later", normalized, 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wrap_.Write("slow-notes", "");
    TempDir run;
    run.LinkBinary();
    const std::string tmp = run.Mkdir("tmp");
    Options opts = Env(fx_->config(), tmp);
    opts.cwd = run.path();
    harness::Command cmd =
        harness::PrepareCommand(run / "brimlet", "", c.args, run.path(), wrap_ / "bin:/usr/bin:/bin");
    std::vector<char*> argv;
    for (auto& a : cmd.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      harness::EnterChild(opts);
      execv(cmd.path.c_str(), argv.data());
      _exit(127);
    }
    // The pids of the apt-cache runs started so far, in order.
    const auto started = [&] {
      std::vector<std::string> pids;
      std::istringstream in(harness::ReadFile(wrap_ / "slow-notes"));
      for (std::string word, p; in >> word >> p;)
        if (word == "start") pids.push_back(p);
      return pids;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started().size() < c.child && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::vector<std::string> pids = started();
    ASSERT_EQ(pids.size(), c.child) << "a child started after the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string notes = harness::ReadFile(wrap_ / "slow-notes");
    EXPECT_NE(notes.find("got " + pids.back() + "\n"), std::string::npos) << notes;
    EXPECT_EQ(Left(tmp), "");
    for (const std::string& p : pids) {
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = kill(std::stoi(p), 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << "apt-cache " << p << " outlived the run";
    }
    Notes();
  }
}

// Another user tries to put a configuration of theirs at the private
// directory's name while a root run goes on: nobody, as setpriv makes it,
// renames every entry of the program's it can away and makes its own
// directory there, with an apt.conf that points apt at no packages. Where
// TMPDIR is writable by others and not sticky, or belongs to another user,
// nothing is made there (a debug entry says why); where it is sticky the
// renaming fails and the cache is shared. The answer is the one of a run
// with apt's own cache, and no child gets a configuration but the caller's
// or the run's own.
TEST_F(AptCacheTest, AnotherUserCannotSwapThePrivateConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the other user's side as nobody";
  const std::string setpriv = harness::FindInPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "no setpriv";
  const uid_t nobody = 65534;
  const Args args = {"-debug", "normalized-list", "virt-many", "alpha", "virt-one"};
  TempDir own;
  const Result want = RunIn(own, args, Env(ownCache_, own.Mkdir("tmp")));
  Notes();
  const std::string entry = "DATE apt's cache is not shared by this run's apt runs, each builds its own: @TMP@";
  const struct {
    std::string name;
    mode_t mode;
    bool nobodys;     // TMPDIR belongs to nobody
    std::string why;  // the end of the debug entry; empty where the cache is shared
  } cases[] = {
      {"writable by others, not sticky", 0777, false,
       " is writable by other users and not sticky: they could replace what is made there\n"},
      {"another user's", 0755, true, " belongs to another user, who could replace what is made there\n"},
      {"writable by others, sticky", 01777, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    ASSERT_EQ(chmod(run.path().c_str(), 0755), 0);
    const std::string tmp = run.Mkdir("tmp"), att = run.Mkdir("att");
    ASSERT_EQ(chmod(tmp.c_str(), c.mode), 0);
    ASSERT_EQ(chown(att.c_str(), nobody, nobody), 0);
    if (c.nobodys) {
      ASSERT_EQ(chown(tmp.c_str(), nobody, nobody), 0);
    }
    const std::string other =
        "while [ ! -e " + att +
        "/stop ]; do\n"
        "  for d in " +
        tmp +
        "/brimlet-*; do\n"
        "    [ -e \"$d\" ] || continue\n"
        "    case $d in *.gone) continue ;; esac\n"
        "    mv \"$d\" \"$d.gone\" 2>/dev/null || { echo refused >> " +
        att +
        "/notes; continue; }\n"
        "    mkdir \"$d\" && echo 'Dir \"/nonexistent/\";' > \"$d/apt.conf\" && echo swapped >> " +
        att +
        "/notes\n"
        "  done\n"
        "done\n";
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
      execl(setpriv.c_str(), "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
            other.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const Result got = RunIn(run, args, Env(fx_->config(), tmp));
    run.Write("att/stop", "");
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.status, want.status);
    const std::vector<Note> notes = Notes();
    const std::string attack = harness::FileExists(att + "/notes") ? harness::ReadFile(att + "/notes") : "";
    EXPECT_EQ(attack.find("swapped"), std::string::npos) << attack;
    if (c.why.empty()) {
      // The other user saw the directory and could not rename it.
      EXPECT_NE(attack.find("refused"), std::string::npos);
      ExpectShared(notes, fx_->config(), fx_->config(), true);
      EXPECT_EQ(Log(run), Log(own));
    } else {
      for (const Note& n : notes) EXPECT_EQ(n.config, fx_->config()) << n.args;
      const std::string why = ReplaceAll(entry, "@TMP@", tmp) + c.why;
      const std::string log = Log(run);
      EXPECT_NE(log.find(why), std::string::npos) << log;
      EXPECT_EQ(ReplaceAll(log, why, ""), Log(own));
    }
    EXPECT_EQ(Left(tmp), "");
  }
}

}  // namespace
