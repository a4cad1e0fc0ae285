// Which archive a run answers from when it is not this machine's apt: a
// Debian or Ubuntu release, its architectures and a snapshot time, read from
// the flags, and the texts of a private apt root made from them (its
// sources, its configuration, its minimal installed set). Every function
// here is pure: text and values in, text out; apt_root.h runs them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace brimlet {

enum class Distribution { kDebian, kUbuntu };

// A release of the table: its distribution and code name (the name of its
// suites: bookworm, bookworm-updates, ...).
struct Release {
  Distribution distribution = Distribution::kDebian;
  std::string codename;
  bool operator==(const Release&) const = default;
};

// The release that a code name (bookworm, noble, sid, unstable) or number
// (12, 24.04) names; none for any other text.
std::optional<Release> FindRelease(std::string_view name);

// Whether arch is an architecture of the distribution's archives.
bool IsArchitecture(Distribution distribution, std::string_view arch);

// stamp as YYYYMMDDTHHMMSSZ: a real UTC time, not after now.
bool IsStamp(std::string_view stamp, std::time_t now);
// now as YYYYMMDDTHHMMSSZ.
std::string FormatStamp(std::time_t now);

// What -release, -arch and -snapshot ask for.
struct ArchiveRequest {
  std::optional<Release> release;  // none: the machine's own sources
  std::vector<std::string> archs;  // the first is native; none: the machine's
  std::string stamp;               // YYYYMMDDTHHMMSSZ, or empty: the live archive
  bool stampIsNow = false;         // the stamp was given as "now"
  // The machine's own sources and lists, read where they are (no update,
  // nothing fetched or kept): a root for the minimal installed set of the
  // machine's own release. Only with no release and no stamp.
  bool machineLists = false;
  bool operator==(const ArchiveRequest&) const = default;
};

// Reads the three flags' values (empty: not given; archs as -arch's list
// split at its commas). None when none is given: the run answers from the
// machine's apt as always. A value that names no release, architecture or
// time is the failure, a message that names the accepted forms, for a
// usage error.
Expected<std::optional<ArchiveRequest>> ReadArchiveRequest(std::string_view release,
                                                           const std::vector<std::string>& archs,
                                                           std::string_view snapshot, std::time_t now);

// An archive base: apt source options (the text between the brackets) and a URI.
struct ArchiveBase {
  std::string options;
  std::string uri;
  bool operator==(const ArchiveBase&) const = default;
};

// A base as the BRIMLET_*_MIRROR and BRIMLET_*_SNAPSHOT variables give it:
// a URI, optionally preceded by "[OPTIONS]"; none for any other form.
std::optional<ArchiveBase> ReadArchiveBase(std::string_view value);

// The bases the sources are made from, each the official one or its variable's.
struct ArchiveBases {
  ArchiveBase debian{"", "http://deb.debian.org/debian"};
  ArchiveBase debianSecurity{"", "http://deb.debian.org/debian-security"};
  ArchiveBase ubuntu{"", "http://archive.ubuntu.com/ubuntu"};
  ArchiveBase ubuntuPorts{"", "http://ports.ubuntu.com/ubuntu-ports"};
  // Snapshot bases: ARCHIVE/STAMP/ below them is the archive at STAMP.
  ArchiveBase debianSnapshot{"", "https://snapshot.debian.org/archive"};
  ArchiveBase ubuntuSnapshot{"", "https://snapshot.ubuntu.com"};
};

// The bases with each variable that lookup (getenv's form) gives replaced;
// a variable of another form is the failure, naming it.
using Lookup = const char* (*)(const char* name);
Expected<ArchiveBases> ReadArchiveBases(Lookup lookup);

// The archive keyring of a distribution and the package that holds it.
struct Keyring {
  std::string path;
  std::string package;
};
Keyring ArchiveKeyring(Distribution distribution);

// The root's sources for a release: the release, its updates and its
// security suites (sid has neither), component main, in one-line form. A
// source from a base without options is signed by keyring; a base's options
// are used as written. With a stamp each comes from its snapshot, with an
// expired Valid-Until accepted for those sources alone. Ubuntu's ports
// archive serves every architecture but amd64 and i386; with both kinds
// each source says which it serves.
std::string ReleaseSources(const Release& release, const std::vector<std::string>& archs, std::string_view stamp,
                           const ArchiveBases& bases, std::string_view keyring);
// Whether some source of ReleaseSources is signed by the keyring.
bool NeedsKeyring(const Release& release, const std::vector<std::string>& archs, const ArchiveBases& bases);

// One sources file of the machine's: its name (sources.list, or the part's
// file name, ending in .list or .sources) and text.
struct SourcesFile {
  std::string name;
  std::string text;
  bool operator==(const SourcesFile&) const = default;
};

// The machine's sources taken to the snapshot at stamp: each source of a
// Debian or Ubuntu archive (deb.debian.org, security.debian.org, a
// *.debian.org mirror, archive, security and ports.ubuntu.com, their
// snapshots) gets the snapshot's URI, the snapshot base's options and an
// expired Valid-Until accepted; every other line and field stays as written.
// A source of any other archive is kept, and its URI named in warnings.
struct SnapshotSources {
  std::vector<SourcesFile> files;
  std::vector<std::string> warnings;
};
SnapshotSources SnapshotMachineSources(const std::vector<SourcesFile>& files, std::string_view stamp,
                                       const ArchiveBases& bases);

// What the machine's apt says about itself, from the answer to
// MachineAptQuery (apt_root.h): its native architecture and all of them, and
// the paths of its sources list and parts directory, made whole as apt makes
// them (each relative value below its parent's directory).
struct MachineApt {
  std::vector<std::string> archs;  // native first
  std::string sourceList;
  std::string sourceParts;
  std::string lists;  // Dir::State::lists, where apt keeps the machine's lists
  bool operator==(const MachineApt&) const = default;
};
std::optional<MachineApt> ReadMachineApt(std::string_view answer);

// The root's apt.conf: every Dir:: below root (so that no part, preference
// or keyring of the machine's is read), its lists in lists (a directory
// kept between runs, or one of root's), its status file, and its
// architectures. sandbox_as_caller: downloads are not handed to apt's
// unprivileged user, who cannot enter the private root. None when a path
// cannot be written in apt's syntax.
std::optional<std::string> RootAptConfig(std::string_view root, std::string_view lists,
                                         const std::vector<std::string>& archs, bool sandbox_as_caller);

// The minimal installed set as a dpkg status: from the records of
// `apt-cache dumpavail` (each package's candidate), those of the native
// architecture (or all) with "Essential: yes" or "Priority: required", and
// what they depend on (Pre-Depends and Depends: of each group not met yet,
// the first alternative the archive has, by name or by what provides it),
// each marked installed, the archive's file fields left out. That is what a
// release's minimal system, as its official images are built, holds.
std::string MinimalStatus(std::string_view packages, std::string_view native);

// A key for a root's kept lists: its sources and architectures, hashed into
// sixteen hexadecimal digits (the texts themselves are compared as well).
std::string RootKey(std::string_view identity);

}  // namespace brimlet
