// The stages of a Dockerfile and what each needs to be pinned for its own
// image: the archive its installs come from (the release its FROM names, its
// architectures, the snapshot it names), the install operands an ARG or ENV
// holds and where their pins go, and the apt sources it adds. A pure reader
// beside ReadDockerfile: the text and that reading in, facts out; it runs
// nothing and logs nothing, and leaves every message's FILE to its caller.
//
// What it reads:
// - FROM [--platform=P] IMAGE[:TAG][@DIGEST] [AS NAME], with the ARGs before
//   the first FROM substituted (${X}, $X, ${X:-word}, ${X:+word}). The
//   official debian and ubuntu images (docker.io/library/..., and the
//   architectures' own repositories such as arm64v8/debian) by tag: a code
//   name, a number (12, 12.7, 24.04), -slim, a date (noble-20251013,
//   bookworm-20240926), an alias; any other image by a tag part that is a
//   code name (python:3.12-slim-bookworm, node:22-bookworm-slim). A stage
//   FROM an earlier stage, by name or by number, starts with that stage's
//   archive, sources and ENVs.
// - In RUN (the shell text and heredoc scripts): dpkg --add-architecture;
//   snapshot URIs (snapshot.debian.org/archive/ARCHIVE/STAMP,
//   snapshot.ubuntu.com/ARCHIVE/STAMP), apt's --snapshot STAMP, -S STAMP,
//   -o APT::Snapshot=STAMP and an apt.conf line APT::Snapshot "STAMP", each
//   also through an ARG or ENV; sources written to /etc/apt/sources.list*
//   (echo/printf, a heredoc, tee, a download), add-apt-repository, keyrings
//   and downloaded scripts run by a shell. COPY and ADD into
//   /etc/apt/sources.list*.
//
// The aliases, as they stand in January 2027: Debian's stable is trixie (13,
// released August 2025), oldstable bookworm, oldoldstable bullseye, testing
// forky, unstable and experimental sid; an untagged or "latest" debian is
// stable. Ubuntu's latest is its newest LTS, resolute (26.04, April 2026).
// ubuntu:rolling and ubuntu:devel change every six months and are not read:
// a pin against them would not hold, so the file should name the release.
// An alias is resolved and flagged (DockerStage::alias, a notice): it moves
// when Debian or Ubuntu releases, and this table with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dockerfile.h"

namespace brimlet {

// Where a stage names its snapshot.
struct StageStamp {
  std::string stamp;  // YYYYMMDDTHHMMSSZ
  size_t line = 0;    // the line that names it for the stage (a RUN, or where a parent stage did)
  // The stamp's 16 bytes in the file, where they are written out as such:
  // in that line, or in the default of the ARG or ENV it comes through
  // (which stages may share). begin == end where they are not.
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const StageStamp&) const = default;
};

// The archive a stage's installs come from.
struct StageArchive {
  std::string distribution;  // "debian" or "ubuntu"; "" where it cannot be told: this machine's apt
  std::string release;       // its code name ("bookworm", "noble"), "" with the distribution
  // The native architecture from --platform or an architecture's own image,
  // "" for this machine's (as docker builds without --platform).
  std::string architecture;
  std::vector<std::string> addedArchitectures;  // dpkg --add-architecture, in order, each once
  std::string snapshot;                         // the stamp the stage names; "" for the live archive
  bool operator==(const StageArchive&) const = default;
};

// An apt source (or what stands for one) that a stage adds.
struct StageSource {
  enum Kind {
    kList,        // a one-line "deb URI SUITE ..." written to a sources file
    kDeb822,      // a deb822 paragraph (URIs:, Suites:) written to a .sources file
    kCopied,      // a file COPY or ADD puts there, or one downloaded there: its text is not in the Dockerfile
    kRepository,  // add-apt-repository ARGUMENT (uris holds the argument)
    kKeyring,     // a keyring for apt (gpg --dearmor -o /etc/apt/keyrings/..., apt-key add)
    kScript,      // a downloaded script run by a shell (curl URL | bash), which may add sources
  };
  Kind kind = kList;
  size_t line = 0;
  std::vector<std::string> uris;    // as written, ARGs and ENVs substituted; the download's URL for kScript
  std::vector<std::string> suites;  // for kList and kDeb822
  // Every URI is one of the Debian or Ubuntu archives' own (a snapshot, the
  // backports, a component of the release): no packages but the archive's.
  bool official = false;
  bool operator==(const StageSource&) const = default;
};

// An install operand that is exactly $NAME or ${NAME}, whose names stand in
// the default of an ARG or ENV: the pins go there.
struct StageVariableOperand {
  size_t install = 0;  // index among the reading's installs
  size_t operand = 0;  // index among its operands
  std::string variable;
  size_t definedAt = 0;  // the line of the ARG or ENV whose default holds the names
  // Each name of that default as an operand of its own: its bytes in the
  // file, where its pin replaces it.
  std::vector<DockerOperand> names;
  bool operator==(const StageVariableOperand&) const = default;
};

// Something the caller should say, at its line.
struct StageNotice {
  enum Kind {
    kUnknownBase,         // the release of the FROM's image cannot be told: this machine's apt
    kAlias,               // the release comes from an alias (debian:stable)
    kPlatformUnread,      // a --platform that names no architecture read here: this machine's
    kArchitectureUnread,  // dpkg --add-architecture of a word that cannot be read
    kStampUnread,         // a snapshot named with a stamp that cannot be read: the live archive
    kOperandUnread,       // an operand that is an expansion but not $NAME, ${NAME}: $(cat f), lib${X}
    kOperandShell,        // $NAME is set by the shell or the build, not by an ARG or ENV of the file
    kOperandNoDefault,    // $NAME comes from an ARG without a default
    kOperandNotPlain,     // $NAME's default is not a plain list of names written out
    kOperandQuoted,       // "$NAME" quoted, its default several names: apt would get one word
    kOperandStages,       // $NAME's default serves stages with different archives
  };
  Kind kind = kUnknownBase;
  size_t line = 0;
  std::string subject;  // the image, platform, word or operand as written
  std::string text;     // the message, without FILE:LINE
  // It means an install is not fully pinned (everything but kAlias).
  bool unpinned = true;
  bool operator==(const StageNotice&) const = default;
};

struct DockerStage {
  // The FROM's line; 0 for the installs of a file that has none before
  // them (a fragment: this machine's apt, no notice).
  size_t line = 0;
  std::string name;              // AS NAME, as written; "" without
  std::string image;             // the base as FROM names it, ARGs substituted
  std::optional<size_t> parent;  // the earlier stage it is built from
  StageArchive archive;
  std::string alias;                 // the alias tag the release was read from ("stable", "latest"), else ""
  std::string unknown;               // why the release cannot be told (a parent's too), "" where it can
  std::vector<StageStamp> stamps;    // every place that names the snapshot, a parent's first
  std::vector<StageSource> sources;  // a parent's first, then the stage's own, in order
  std::vector<size_t> installs;      // indices of the reading's installs in this stage
  std::vector<StageVariableOperand> variables;
};

struct DockerStages {
  std::vector<DockerStage> stages;
  std::vector<StageNotice> notices;  // in the order of the file
  // The first thing that makes the stages unusable: two different stamps in
  // one stage, the message naming both lines.
  std::optional<DockerfileError> error;
};

// Reads the stages of a Dockerfile's text; reading is ReadDockerfile(text).
// Every install falls in exactly one stage.
DockerStages ReadDockerStages(std::string_view text, const DockerfileReading& reading);

}  // namespace brimlet
