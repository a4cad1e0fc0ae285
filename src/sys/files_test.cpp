#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared_testutil.h"

namespace brimlet {
namespace {

std::string contents(const std::string& path) {
  Expected<FileText> read = ReadWholeFile(path);
  return read ? read->text : "(unreadable)";
}

// The names in a directory, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ReadWholeFile, ResolvesTheNameOnce) {
  TempDir dir;
  const std::string file = dir.Write("real/Dockerfile", "text\n");
  ASSERT_EQ(symlink("real/Dockerfile", (dir / "link").c_str()), 0);
  Expected<FileText> read = ReadWholeFile(dir / "link");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, dir / "link");
  EXPECT_EQ(read->text, "text\n");
  EXPECT_TRUE(read->regular);
  EXPECT_EQ(read->target, file);
  EXPECT_EQ(read->inode, statOf(file).st_ino);

  Expected<FileText> device = ReadWholeFile("/dev/null");
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->regular);
  EXPECT_EQ(device->target, "");

  Expected<FileText> missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Unable to read " + dir / "missing" + ": no such file or directory.");
  EXPECT_TRUE(missing.error().line);
}

// The new file has the old one's whole mode, its owner and group (as root,
// another user's), and is a new file: the old inode is left as it was.
TEST(ReplaceFiles, KeepsModeOwnerAndGroup) {
  TempDir dir;
  const std::string path = dir.Write("Dockerfile", "old\n");
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    uid = 65534;
    gid = 65534;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  }
  // The setgid bit needs the group's execute bit to mean more than a lock.
  ASSERT_EQ(chmod(path.c_str(), 02754), 0);
  const ino_t old = statOf(path).st_ino;
  Expected<FileText> read = ReadWholeFile(path);
  ASSERT_TRUE(read);
  Expected<void> replaced = ReplaceFiles({{&*read, "new\n"}});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(contents(path), "new\n");
  const struct stat st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, 02754u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_NE(st.st_ino, old);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"Dockerfile"});
}

TEST(ReplaceFiles, KeepsExtendedAttributes) {
  TempDir dir;
  const std::string path = dir.Write("Dockerfile", "old\n");
  if (setxattr(path.c_str(), "user.brimlet", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
  Expected<FileText> read = ReadWholeFile(path);
  ASSERT_TRUE(read);
  Expected<void> replaced = ReplaceFiles({{&*read, "new\n"}});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(contents(path), "new\n");
  char value[16] = {};
  EXPECT_EQ(getxattr(path.c_str(), "user.brimlet", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}

// Two files read; between the reading and the replacing something happens
// to the second. Neither is written then, and no new file is left.
TEST(ReplaceFiles, RefusesAllWhenOneIsNotAsRead) {
  const struct {
    const char* name;
    const char* second;                                    // below the directory, as given
    std::function<void(const TempDir&)> meanwhile;         // after the reading
    std::function<std::string(const std::string&)> error;  // of the second's path
    const char* secondAfter;                               // the text the second's file holds at the end
  } cases[] = {
      {"an edit saved in place", "two/Dockerfile",
       [](const TempDir& d) {
         const int fd = open((d / "two/Dockerfile").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "edit\n", 5), 5);
         close(fd);
       },
       [](const std::string& p) { return p + " changed during the run: run again (no file was written)."; },
       "two\nedit\n"},
      {"the same bytes saved as a new file", "two/Dockerfile",
       [](const TempDir& d) {
         d.Write("two/saved", "two\n");
         ASSERT_EQ(rename((d / "two/saved").c_str(), (d / "two/Dockerfile").c_str()), 0);
       },
       [](const std::string& p) { return p + " changed during the run: run again (no file was written)."; }, "two\n"},
      {"a link retargeted", "link",
       [](const TempDir& d) {
         d.Write("two/other", "other\n");
         ASSERT_EQ(unlink((d / "link").c_str()), 0);
         ASSERT_EQ(symlink("two/other", (d / "link").c_str()), 0);
       },
       [](const std::string& p) { return p + " changed during the run: run again (no file was written)."; }, "two\n"},
      {"the file removed", "two/Dockerfile", [](const TempDir& d) { unlink((d / "two/Dockerfile").c_str()); },
       [](const std::string& p) { return p + " changed during the run: run again (no file was written)."; },
       "(unreadable)"},
      {"a second hard link", "two/Dockerfile",
       [](const TempDir& d) { ASSERT_EQ(link((d / "two/Dockerfile").c_str(), (d / "two/also").c_str()), 0); },
       [](const std::string& p) {
         return "Unable to write " + p +
                ": it has 2 hard links, and a new file in its place would leave the others with the old text (no "
                "file was written).";
       },
       "two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("one/Dockerfile", "one\n");
    dir.Write("two/Dockerfile", "two\n");
    ASSERT_EQ(symlink("two/Dockerfile", (dir / "link").c_str()), 0);
    Expected<FileText> one = ReadWholeFile(dir / "one/Dockerfile");
    Expected<FileText> two = ReadWholeFile(dir / c.second);
    ASSERT_TRUE(one && two);
    c.meanwhile(dir);
    Expected<void> replaced = ReplaceFiles({{&*one, "ONE\n"}, {&*two, "TWO\n"}});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, c.error(dir / c.second));
    EXPECT_TRUE(replaced.error().line);
    EXPECT_EQ(contents(dir / "one/Dockerfile"), "one\n");
    EXPECT_EQ(contents(dir / "two/Dockerfile"), c.secondAfter);
    EXPECT_EQ(names(dir / "one"), std::vector<std::string>{"Dockerfile"});
    for (const std::string& n : names(dir / "two")) EXPECT_EQ(n.find("brimlet"), std::string::npos) << n;
  }
}

TEST(ReplaceFiles, RefusesWhatIsNotARegularFile) {
  Expected<FileText> device = ReadWholeFile("/dev/null");
  ASSERT_TRUE(device);
  Expected<void> replaced = ReplaceFiles({{&*device, "text"}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "Unable to write /dev/null: not a regular file.");
}

// What run() returns, run in a child: as user and group nobody, with no
// other groups, when the test runs as root.
std::string asNobody(const std::function<std::string()>& run) {
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child < 0) return "(no child)";
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string message = run();
    _exit(write(out[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 4);
  }
  close(out[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "(child failed: " + std::to_string(status) + ")";
  return message;
}

std::string replaceAll(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<FileText> read;
  read.reserve(files.size());
  for (const auto& [path, text] : files) {
    Expected<FileText> one = ReadWholeFile(path);
    if (!one) return one.error().message;
    read.push_back(std::move(*one));
  }
  std::vector<FileUpdate> updates;
  for (size_t i = 0; i < files.size(); ++i) updates.push_back({&read[i], files[i].second});
  Expected<void> replaced = ReplaceFiles(updates);
  return replaced ? "(written)" : replaced.error().message;
}

// A file its writer may write in a directory it may not: the directory is
// named as the fault, and the other file, in a directory it may write, is
// not written either. Root may write anywhere, so as root the files are
// user nobody's and the replacing runs as nobody, in a child.
TEST(ReplaceFiles, NamesTheDirectoryThatCannotTakeANewFile) {
  TempDir dir;
  const std::string free = dir.Write("free/Dockerfile", "free\n");
  const std::string held = dir.Write("held/Dockerfile", "held\n", 0666);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  if (geteuid() == 0) {
    for (const std::string& p : {dir / "free", free, held}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((dir / "held").c_str(), 0555), 0);
  const std::string message = asNobody([&] { return replaceAll({{free, "FREE\n"}, {held, "HELD\n"}}); });
  EXPECT_EQ(message, "Unable to write " + held + ": its directory " + dir / "held" +
                         " is not writable (permission denied): -write makes the new text a new file there and "
                         "renames it over Dockerfile.");
  EXPECT_EQ(contents(free), "free\n");
  EXPECT_EQ(contents(held), "held\n");
  EXPECT_EQ(names(dir / "free"), std::vector<std::string>{"Dockerfile"});
}

// A writer that may not keep the file's group: the new file gets the
// writer's, and the setgid bit, which would grant that group, goes; the
// setuid bit of the writer's own file stays.
TEST(ReplaceFiles, DropsTheSetgidBitOfAGroupNotKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of a group its writer is not in";
  TempDir dir;
  const std::string path = dir.Write("own/Dockerfile", "old\n");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "own").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), 06775), 0);
  EXPECT_EQ(asNobody([&] { return replaceAll({{path, "new\n"}}); }), "(written)");
  EXPECT_EQ(contents(path), "new\n");
  const struct stat st = statOf(path);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 04775u);
}

// Holds a write lock on path in a child until the object goes, as a
// running writer holds its new file.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "l", 1) != 1) _exit(1);
      char c;
      while (read(release_[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    close(release_[1]);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
  bool locked_ = false;
};

// What a killed run left beside the file goes at its next replacement; what
// only looks like it stays.
TEST(ReplaceFiles, RemovesTheStaleNewFilesOfItsOwn) {
  TempDir dir;
  const std::string path = dir.Write("Dockerfile", "old\n");
  dir.Write(".Dockerfile.brimlet-write-Ab12Cd", "stale\n");
  dir.Write(".Dockerfile.brimlet-write-zz99ZZ", "stale too\n");
  const std::vector<std::string> kept = {
      ".Dockerfile.brimlet-write-Live01",  // a running writer's, locked
      ".Dockerfile.brimlet-write-Links1",  // with a second link
      ".Dockerfile.brimlet-write-Link02",  // a symbolic link
      ".Dockerfile.brimlet-write-Dir003",  // a directory
      ".Dockerfile.brimlet-write-abc",     // not mkstemp's six characters
      ".Dockerfile.brimlet-write-ab-def",  // nor these
      ".Other.brimlet-write-Ab12Cd",       // another file's
      "Dockerfile.brimlet-write-Ab12Cd",   // not hidden
      "also",                              // the second link's other name
  };
  dir.Write(kept[0], "");
  dir.Write(kept[1], "");
  ASSERT_EQ(link((dir / kept[1]).c_str(), (dir / "also").c_str()), 0);
  ASSERT_EQ(symlink("Dockerfile", (dir / kept[2]).c_str()), 0);
  dir.Mkdir(kept[3]);
  for (size_t i = 4; i < 8; ++i) dir.Write(kept[i], "");
  std::vector<std::string> want = kept;
  if (geteuid() == 0) {
    // Another user's is theirs to remove.
    const std::string theirs = ".Dockerfile.brimlet-write-Theirs";
    dir.Write(theirs, "");
    ASSERT_EQ(chown((dir / theirs).c_str(), 65534, 65534), 0);
    want.push_back(theirs);
  }
  want.push_back("Dockerfile");
  std::sort(want.begin(), want.end());
  LockHolder live(dir / kept[0]);
  ASSERT_TRUE(live.locked());

  Expected<FileText> read = ReadWholeFile(path);
  ASSERT_TRUE(read);
  Expected<void> replaced = ReplaceFiles({{&*read, "new\n"}});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(names(dir.path()), want);
}

}  // namespace
}  // namespace brimlet
