// The bash completion, driven the way bash drives it: the words of the line
// in COMP_WORDS, the cursor's word in COMP_CWORD, then the completion
// function, whose COMPREPLY is printed. Package names come from a hermetic
// apt cache, so the machine's own packages never show.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apt_fixture.h"
#include "harness.h"

namespace {

const std::string kCompletionFile = std::string(BRIMLET_SOURCE_DIR) + "/completion/brimlet";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Names chosen so that prefixes pick out some of them; "foo-headers" is
// only provided, never a package of its own.
const char kPackages[] =
    "Package: libfoo1\nVersion: 1.0-1\nArchitecture: all\nDescription: runtime\n\n"
    "Package: libfoo-dev\nVersion: 1.0-1\nArchitecture: all\nProvides: foo-headers\n"
    "Description: headers\n\n"
    "Package: libbar2\nVersion: 2.1-3\nArchitecture: all\nDescription: another library\n\n"
    "Package: foo-utils\nVersion: 0.5-1\nArchitecture: all\nDescription: tools\n";

// Splits a line as bash does for completion with its default word breaks:
// at blanks, with each "=" a word of its own. A final blank begins the empty
// word that is being completed.
std::vector<std::string> CompWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (char c : line) {
    if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '=') {
      if (in_word) words.push_back(word);
      words.emplace_back("=");
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word || line.empty() || line.back() == ' ') words.push_back(word);
  return words;
}

// Sources the completion (after the bash-completion library when asked for)
// and calls the function registered for brimlet with the words of the line.
const char kDriver[] = R"(
library=$1 completion=$2 COMP_LINE=$3 COMP_CWORD=$4
shift 4
if [[ -n $library ]]; then source "$library" || exit 3; fi
source "$completion" || exit 4
registered=$(complete -p brimlet) || exit 5
[[ $registered == "complete -F _brimlet brimlet" ]] || { echo "registered as: $registered" >&2; exit 6; }
COMP_WORDS=("$@")
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_brimlet brimlet "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done
)";

struct Completion {
  harness::Result run;
  std::vector<std::string> replies;  // sorted: neither apt nor readdir keeps an order
};

Completion Complete(std::string_view line, bool with_library, const std::string& apt_env, const std::string& cwd,
                    const std::string& home) {
  std::vector<std::string> words = CompWords(line);
  harness::Options opts;
  opts.program = harness::FindInPath("bash");
  opts.cwd = cwd;
  opts.setenv = {apt_env, "LC_ALL=C", "HOME=" + home};
  opts.unsetenv = {"BASH_ENV", "ENV", "BASH_COMPLETION_USER_FILE", "BASH_COMPLETION_USER_DIR"};
  std::vector<std::string> args = {"-c",
                                   kDriver,
                                   "bash",
                                   with_library ? kBashCompletion : "",
                                   kCompletionFile,
                                   std::string(line),
                                   std::to_string(words.size() - 1)};
  args.insert(args.end(), words.begin(), words.end());

  Completion c;
  c.run = harness::Run(args, opts);
  std::istringstream in(c.run.out);
  for (std::string reply; std::getline(in, reply);) c.replies.push_back(reply);
  std::sort(c.replies.begin(), c.replies.end());
  return c;
}

struct Case {
  const char* line;
  std::vector<std::string> want;  // sorted
};

class CompletionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apt_ = std::make_unique<harness::AptFixture>(kPackages);
    dir_ = std::make_unique<harness::TempDir>();
    dir_->Write("files/rec.log", "");
    dir_->Write("files/other.txt", "");
    dir_->Write("files/records/one.log", "");
    dir_->Write("home/.keep", "");
  }
  static void TearDownTestSuite() {
    apt_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(harness::FileExists(kCompletionFile)) << kCompletionFile;
    ASSERT_FALSE(harness::FindInPath("bash").empty());
    ASSERT_TRUE(apt_->ok()) << apt_->error();
  }

  // Every case, without the bash-completion library and, when the machine
  // has it, with it loaded first: the file must work in both.
  void Check(const std::vector<Case>& cases, const std::string& apt_env) {
    std::vector<bool> modes = {false};
    if (harness::FileExists(kBashCompletion)) modes.push_back(true);
    for (bool with_library : modes) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string("line \"") + c.line + "\"" + (with_library ? " with bash-completion" : " alone"));
        Completion got = Complete(c.line, with_library, apt_env, *dir_ / "files", *dir_ / "home");
        ASSERT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.replies, c.want);
      }
    }
  }

  static std::unique_ptr<harness::AptFixture> apt_;
  static std::unique_ptr<harness::TempDir> dir_;
};

std::unique_ptr<harness::AptFixture> CompletionTest::apt_;
std::unique_ptr<harness::TempDir> CompletionTest::dir_;

TEST_F(CompletionTest, OptionsAndTheCommand) {
  Check(
      {
          {"brimlet ", {"install-list", "normalized-list", "pin-dockerfile"}},
          {"brimlet norm", {"normalized-list"}},
          {"brimlet Norm", {}},
          {"brimlet -",
           {"-arch", "-check", "-closure", "-debug", "-h", "-help", "-installed-here", "-log", "-no-install-recommends",
            "-release", "-replayfile", "-snapshot", "-strict", "-version", "-write"}},
          {"brimlet -d", {"-debug"}},
          {"brimlet -c", {"-check", "-closure"}},
          {"brimlet --w", {"--write"}},
          {"brimlet p", {"pin-dockerfile"}},
          {"brimlet -closure=", {"false", "true"}},
          {"brimlet -write -closure p", {"pin-dockerfile"}},
          {"brimlet --",
           {"--arch", "--check", "--closure", "--debug", "--help", "--installed-here", "--log",
            "--no-install-recommends", "--release", "--replayfile", "--snapshot", "--strict", "--version", "--write"}},
          {"brimlet --r", {"--release", "--replayfile"}},
          {"brimlet -s", {"-snapshot", "-strict"}},
          {"brimlet -strict=", {"false", "true"}},
          {"brimlet -installed-here -strict p", {"pin-dockerfile"}},
          {"brimlet -release bookworm -arch amd64,i386 --snapshot=now n", {"normalized-list"}},
          {"brimlet -debug ", {"install-list", "normalized-list", "pin-dockerfile"}},
          {"brimlet -debug -",
           {"-arch", "-check", "-closure", "-debug", "-h", "-help", "-installed-here", "-log", "-no-install-recommends",
            "-release", "-replayfile", "-snapshot", "-strict", "-version", "-write"}},
          {"brimlet --debug=", {"false", "true"}},
          {"brimlet -debug=f", {"false"}},
          {"brimlet -debug=false n", {"normalized-list"}},
          // The file name is consumed whatever it looks like.
          {"brimlet -replayfile -debug ", {"install-list", "normalized-list", "pin-dockerfile"}},
          {"brimlet -replayfile=rec.log ", {"install-list", "normalized-list", "pin-dockerfile"}},
          // After "--" a word with a dash is the command, not an option.
          {"brimlet -- -", {}},
          {"brimlet -- n", {"normalized-list"}},
          {"brimlet normalized-list -", {}},
          {"brimlet i", {"install-list"}},
          {"brimlet -v", {"-version"}},
          {"brimlet -h", {"-h", "-help"}},
          {"brimlet --n", {"--no-install-recommends"}},
          {"brimlet -no-install-recommends ", {"install-list", "normalized-list", "pin-dockerfile"}},
          {"brimlet -no-install-recommends=", {"false", "true"}},
          {"brimlet -no-install-recommends=true -debug i", {"install-list"}},
          {"brimlet install-list -", {}},
          // The archive's flags and their values.
          {"brimlet -rel", {"-release"}},
          {"brimlet -release b", {"bookworm", "bullseye"}},
          {"brimlet --release=no", {"noble"}},
          {"brimlet -arch ",
           {"amd64", "arm64", "armel", "armhf", "i386", "loong64", "mips64el", "ppc64el", "riscv64", "s390x"}},
          {"brimlet -arch amd64,i", {"amd64,i386"}},
          {"brimlet -arch=amd64,ar", {"amd64,arm64", "amd64,armel", "amd64,armhf"}},
          {"brimlet -snapshot ", {"now"}},
          {"brimlet -release noble -arch arm64 -snapshot now i", {"install-list"}},
      },
      apt_->env());
}

TEST_F(CompletionTest, ReplayFileNames) {
  Check(
      {
          {"brimlet -replayfile ", {"other.txt", "rec.log", "records"}},
          {"brimlet -replayfile rec", {"rec.log", "records"}},
          {"brimlet --replayfile=rec", {"rec.log", "records"}},
          {"brimlet -replayfile=", {"other.txt", "rec.log", "records"}},
          {"brimlet -debug -replayfile o", {"other.txt"}},
          {"brimlet -replayfile records/", {"records/one.log"}},
          {"brimlet -replayfile nothing", {}},
          {"brimlet -log ", {"other.txt", "rec.log", "records"}},
          {"brimlet --log=rec", {"rec.log", "records"}},
          {"brimlet -log rec.log -replayfile o", {"other.txt"}},
          {"brimlet -log rec.log ", {"install-list", "normalized-list", "pin-dockerfile"}},
      },
      apt_->env());
}

const std::vector<Case> kPackageCases = {
    {"brimlet normalized-list libf", {"libfoo-dev", "libfoo1"}},
    {"brimlet -debug normalized-list libfoo1 lib", {"libbar2", "libfoo-dev", "libfoo1"}},
    {"brimlet -replayfile rec.log normalized-list foo-", {"foo-headers", "foo-utils"}},
    {"brimlet normalized-list ", {"foo-headers", "foo-utils", "libbar2", "libfoo-dev", "libfoo1"}},
    // Virtual names are names to ask for too.
    {"brimlet normalized-list foo-h", {"foo-headers"}},
    {"brimlet install-list libf", {"libfoo-dev", "libfoo1"}},
    {"brimlet -no-install-recommends install-list alpha foo-", {"foo-headers", "foo-utils"}},
    // The machine's own cache has bash; the fixture's does not.
    {"brimlet normalized-list bas", {}},
    // No names after a command that does not take them.
    {"brimlet frob lib", {}},
};

// pin-dockerfile takes Dockerfiles, not package names.
TEST_F(CompletionTest, DockerfileNames) {
  Check(
      {
          {"brimlet pin-dockerfile ", {"other.txt", "rec.log", "records"}},
          {"brimlet -check pin-dockerfile rec.log o", {"other.txt"}},
          {"brimlet -write -closure pin-dockerfile records/", {"records/one.log"}},
      },
      apt_->env());
}

// Where apt keeps a cache file (as on a Debian host), the names come from it.
TEST_F(CompletionTest, PackageNamesFromTheCache) {
  harness::TempDir conf_dir;
  const std::string cached =
      conf_dir.Write("apt.conf", "#include \"" + apt_->config() + "\";\nDir::Cache::pkgcache \"" +
                                     conf_dir / "pkgcache.bin" + "\";\n");

  // The premise: once apt has saved the file, "--no-generate" reads it.
  harness::Options opts;
  opts.program = harness::FindInPath("apt-cache");
  opts.setenv = {"APT_CONFIG=" + cached, "LC_ALL=C"};
  ASSERT_EQ(harness::Run({"pkgnames", "lib"}, opts).status, 0);
  harness::Result direct = harness::Run({"--no-generate", "pkgnames", "lib"}, opts);
  ASSERT_EQ(direct.status, 0) << direct.out << direct.err;

  Check(kPackageCases, "APT_CONFIG=" + cached);
}

// Where apt keeps no cache file (as in many container images, and in the
// fixture), "--no-generate" fails and the names come from a cache built in memory.
TEST_F(CompletionTest, PackageNamesWithoutACacheFile) {
  // The premise: with this configuration the cache file cannot be used.
  harness::Options opts;
  opts.program = harness::FindInPath("apt-cache");
  opts.setenv = {apt_->env(), "LC_ALL=C"};
  harness::Result direct = harness::Run({"--no-generate", "pkgnames", "lib"}, opts);
  ASSERT_NE(direct.status, 0) << direct.out;

  Check(kPackageCases, apt_->env());
}

}  // namespace
