// Files read whole, and replaced only while they are still what was read:
// the input of pin-dockerfile and its -write.
//
// A file is replaced by renaming a new one over it, so that a reader sees
// the old text or the new, never a part. Between the reading and the
// replacing lies the whole run (seconds of apt), so the file is checked
// first: its name still leads to the file read (same device and inode: a
// link pointed elsewhere meanwhile, or an editor's save by rename, is
// caught), the path the name resolved to when it was read still names that
// file, and the file still holds the bytes read (an edit saved in place is
// caught). With several files, every new file is made and every file
// checked before the first rename, so that a refusal leaves all of them as
// they were. The check and the rename are two system calls: an edit saved
// in the instant between them is not seen.
//
// The new file keeps what a rename would drop: the whole mode (setuid,
// setgid and sticky bits included), the owner and group where the writer
// may set them, and the extended attributes (Linux only; ACLs and file
// capabilities are among them). A writer who may not keep the owner or the
// group gets the file as with any file it makes, and then the setuid or
// setgid bit, which would grant the writer's own rights, goes, as a write
// into the file would clear it. A file with more than one hard link is
// refused rather than written in place: a rename would give the one name a
// new file and leave the others with the old text, and writing into the
// file instead gives up the all-or-nothing replacement (a reader, or a
// crash midway, would see part of the text).
//
// The new file is ".NAME.brimlet-write-XXXXXX" beside NAME, locked (fcntl)
// while it lives. A run killed before its rename leaves it behind; the next
// replacement of NAME removes every such file of the writer's own: a
// regular file with that name and one link that no running writer holds
// locked.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace brimlet {

// A file as it was read.
struct FileText {
  std::string name;  // as given; "-" is standard input
  std::string text;  // every byte read
  // Whether it was a regular file, and then which one (device and inode)
  // and the path its name led to, every symbolic link resolved; the target
  // is empty when the name no longer led there right after the reading.
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string target;
};

// Reads the whole file; "-" is standard input. A failure is the report
// line "Unable to read NAME: REASON.".
Expected<FileText> ReadWholeFile(const std::string& name);

// The text a file read is to be replaced with.
struct FileUpdate {
  const FileText* file = nullptr;
  std::string_view text;
};

// Replaces the text of every file, or of none: each must be a regular file
// as it was read, still holding the bytes read, with one link, in a
// directory where a file can be made. A refusal names the file; only a
// rename that fails after others were made leaves some files written, and
// then its report names them.
Expected<void> ReplaceFiles(const std::vector<FileUpdate>& updates);

}  // namespace brimlet
