#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <memory>
#include <utility>

#include "fd.h"
#include "format.h"

namespace brimlet {

namespace {

// What follows ".NAME" in a temporary file's name, before mkstemp's six
// characters.
constexpr std::string_view kTempMark = ".brimlet-write-";
constexpr size_t kTempRandom = 6;

Unexpected unableToWrite(const std::string& name, std::string_view reason) {
  return FailLine(Sprintf("Unable to write %s: %s.", name, reason));
}

Unexpected changed(const std::string& name) {
  return FailLine(Sprintf("%s changed during the run: run again (no file was written).", name));
}

// The directory and the last element of an absolute path.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool sameFile(const struct stat& st, const FileText& file) {
  return st.st_dev == file.device && st.st_ino == file.inode;
}

// The whole of what fd holds from its start, without moving its offset.
Expected<std::string> readAt(int fd) {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoText(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Whether name is that of a temporary file made for base: the prefix, then
// six of mkstemp's characters.
bool isTempFor(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandom || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Removes the temporary files for the file base in dir that a killed run
// left: regular, the writer's own, one link, and locked by no live writer.
// A directory that cannot be listed, or a file that cannot be removed, is
// left as it is: making the new file then tells what is wrong, and a stale
// file costs nothing but its room.
void removeStaleTemps(const std::string& dir, const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  const int dirFd = ::dirfd(listing.get());
  // cppcheck-suppress readdirCalled ; readdir_r is deprecated, and one thread reads this listing
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!isTempFor(name, prefix)) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
    UniqueFd fd(::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      continue;
    // A writer holds its file locked until the rename; a killed one holds nothing.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd.Get(), F_SETLK, &lock) != 0) continue;
    (void)::unlinkat(dirFd, entry->d_name, 0);  // see above: a file left is harmless
  }
}

// Copies every extended attribute of from onto to; the name of the first
// that cannot be copied, and why, on failure.
Expected<void> copyAttributes(int from, int to) {
#if defined(__linux__)
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP)) return {};  // a file system without them
    if (size < 0) return Fail(Sprintf("its extended attributes cannot be listed: %s", ErrnoText(errno)));
    names.resize(static_cast<size_t>(size));
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got < 0 && errno == ERANGE) continue;  // one was added in between
    if (got < 0) return Fail(Sprintf("its extended attributes cannot be listed: %s", ErrnoText(errno)));
    names.resize(static_cast<size_t>(got));
    break;
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value;
    ssize_t got = 0;
    do {
      got = ::fgetxattr(from, name.c_str(), nullptr, 0);
      if (got < 0) break;
      value.resize(static_cast<size_t>(got));
      got = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    } while (got < 0 && errno == ERANGE);       // it grew in between
    if (got < 0 && errno == ENODATA) continue;  // removed since the listing: not to be kept
    if (got < 0 || ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(got), 0) != 0)
      return Fail(Sprintf("its extended attribute %s cannot be kept: %s", name, ErrnoText(errno)));
  }
#else
  (void)from, (void)to;
#endif
  return {};
}

// The new file for one update, made beside the file and not yet renamed;
// removed when it goes unless renamed.
struct NewFile {
  const FileUpdate* update = nullptr;
  UniqueFd original;  // the file read, opened again
  std::string temp;   // empty once renamed
  UniqueFd fd;        // held open, and so locked, until the rename

  NewFile() = default;
  NewFile(NewFile&&) = default;
  NewFile& operator=(NewFile&&) = default;
  ~NewFile() {
    if (!temp.empty()) (void)::unlink(temp.c_str());  // nothing more to do for a file not made
  }
};

// Makes an empty locked temporary file beside target.
Expected<void> makeTemp(NewFile& made, const std::string& target) {
  const auto [dir, base] = splitPath(target);
  for (;;) {
    std::string temp = (dir == "/" ? "" : dir) + "/" + ("." + base) + std::string(kTempMark) + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS) {
        return Fail(
            Sprintf("its directory %s is not writable (%s): -write makes the new text a new file there and "
                    "renames it over %s",
                    dir, ErrnoText(err), base));
      }
      return Fail(Sprintf("a new file cannot be made in %s: %s", dir, ErrnoText(err)));
    }
    made.fd.Reset(fd);
    made.temp = std::move(temp);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Waits out another run's look at it; where locks are not to be had
    // (ENOLCK, some network file systems), the file goes unlocked.
    while (::fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    // Another run may have taken it for a stale one before the lock.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink != 0) return {};
    made.temp.clear();
  }
}

// Opens the file read again, makes the new file with its text, owner, mode
// and attributes, and refuses what cannot be replaced whole.
Expected<NewFile> prepare(const FileUpdate& update) {
  const FileText& file = *update.file;
  if (!file.regular) return unableToWrite(file.name, "not a regular file");
  if (file.target.empty()) return changed(file.name);
  NewFile made;
  made.update = &update;
  made.original.Reset(::open(file.target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!made.original.Valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return changed(file.name);
    return unableToWrite(file.name, ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(made.original.Get(), &st) != 0) return unableToWrite(file.name, ErrnoText(errno));
  if (!sameFile(st, file)) return changed(file.name);
  if (st.st_nlink > 1) {
    return FailLine(Sprintf(
        "Unable to write %s: it has %d hard links, and a new file in its place would leave the others with the old "
        "text (no file was written).",
        file.name, static_cast<unsigned long>(st.st_nlink)));
  }
  if (Expected<void> temp = makeTemp(made, file.target); !temp) return unableToWrite(file.name, temp.error().message);
  const int fd = made.fd.Get();
  // Written first: a write, and a change of owner, clear the setuid and
  // setgid bits and file capabilities, which come back below.
  if (const int err = WriteFully(fd, update.text); err != 0) return unableToWrite(file.name, ErrnoText(err));
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // The writer may not give the file away, nor to that group: it stays
    // the writer's, as any file it makes (the mode's bits follow below).
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) return unableToWrite(file.name, ErrnoText(errno));
  mode_t mode = st.st_mode & 07777;
  if (now.st_uid != st.st_uid) mode &= ~S_ISUID;
  if (now.st_gid != st.st_gid) mode &= ~S_ISGID;
  if (Expected<void> kept = copyAttributes(made.original.Get(), fd); !kept)
    return unableToWrite(file.name, kept.error().message);
  if (::fchmod(fd, mode) != 0) return unableToWrite(file.name, ErrnoText(errno));
  if (::fsync(fd) != 0) return unableToWrite(file.name, ErrnoText(errno));
  return made;
}

// Whether the file is still the one read, where it was read, with the bytes read.
Expected<void> verify(const NewFile& made) {
  const FileText& file = *made.update->file;
  struct stat st {};
  if (::stat(file.name.c_str(), &st) != 0 || !sameFile(st, file)) return changed(file.name);
  if (::lstat(file.target.c_str(), &st) != 0 || !sameFile(st, file)) return changed(file.name);
  Expected<std::string> now = readAt(made.original.Get());
  if (!now) return unableToWrite(file.name, now.error().message);
  if (*now != file.text) return changed(file.name);
  return {};
}

}  // namespace

Expected<FileText> ReadWholeFile(const std::string& name) {
  FileText file;
  file.name = name;
  const bool standardInput = name == "-";
  UniqueFd opened;
  if (!standardInput) {
    opened.Reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.Valid()) return FailLine(Sprintf("Unable to read %s: %s.", name, ErrnoText(errno)));
  }
  const int fd = standardInput ? STDIN_FILENO : opened.Get();
  struct stat st {};
  // A descriptor fstat cannot describe is read all the same, but not written.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !standardInput) {
    file.regular = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    // Resolved once: the replacement goes where the name led when it was read.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(name.c_str(), nullptr), ::free);
    struct stat there {};
    if (resolved && ::stat(resolved.get(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino)
      file.target = resolved.get();
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return FailLine(Sprintf("Unable to read %s: %s.", standardInput ? "standard input" : name, ErrnoText(errno)));
    if (n == 0) break;
    file.text.append(buf, static_cast<size_t>(n));
  }
  return file;
}

Expected<void> ReplaceFiles(const std::vector<FileUpdate>& updates) {
  // Every stale file goes before any new one is made, so that no file of
  // this run is taken for one.
  for (const FileUpdate& update : updates) {
    if (update.file->target.empty()) continue;
    const auto [dir, base] = splitPath(update.file->target);
    removeStaleTemps(dir, "." + base + std::string(kTempMark));
  }
  std::vector<NewFile> made;
  made.reserve(updates.size());
  for (const FileUpdate& update : updates) {
    Expected<NewFile> one = prepare(update);
    if (!one) return Unexpected(std::move(one).error());
    made.push_back(std::move(*one));
  }
  for (const NewFile& one : made) {
    if (Expected<void> same = verify(one); !same) return same;
  }
  std::string written;  // the names renamed so far, for a rename that fails after them
  for (NewFile& one : made) {
    const FileText& file = *one.update->file;
    if (::rename(one.temp.c_str(), file.target.c_str()) != 0) {
      const int err = errno;
      if (written.empty()) return unableToWrite(file.name, ErrnoText(err));
      return unableToWrite(file.name, Sprintf("%s; written already: %s", ErrnoText(err), written));
    }
    one.temp.clear();
    written += written.empty() ? file.name : ", " + file.name;
  }
  return {};
}

}  // namespace brimlet
