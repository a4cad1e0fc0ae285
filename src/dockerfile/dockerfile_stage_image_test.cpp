// The release an image reference names, and the architecture of a platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dockerfile_stage_internal.h"

namespace brimlet::stage {
namespace {

// Checks the image reading through tables of references and expected results, and the platform and
// stamp checks with short lists. One table holds references whose release can be told, the other
// those that must give a reason instead. The cases that use aliases depend on the alias table, so
// they must change together with it.
struct ImageCase {
  std::string image;
  std::string distribution;
  std::string release;
  // Empty unless the tag used an alias; a reference with no tag counts as "latest".
  std::string alias;
  std::string architecture;
};

// Each row goes through one path of the reader. For example, arm32v7/python:3.12-slim-bookworm
// takes armhf from the repository and bookworm from the third part of the tag, while
// localhost:5000/tools:1-bookworm@sha256:00 has a port, a tag and a digest, each with its own
// colon.
TEST(ReadImageRelease, TellsTheReleaseOfOfficialAndDerivedImages) {
  const std::vector<ImageCase> cases = {
      // The official images by code name, number, -slim, date, point release.
      {"debian:bookworm", "debian", "bookworm", "", ""},
      {"debian:bookworm-slim", "debian", "bookworm", "", ""},
      {"debian:bookworm-20240926", "debian", "bookworm", "", ""},
      {"debian:bookworm-20240926-slim", "debian", "bookworm", "", ""},
      {"debian:bookworm-backports", "debian", "bookworm", "", ""},
      {"debian:12", "debian", "bookworm", "", ""},
      {"debian:12.7-slim", "debian", "bookworm", "", ""},
      {"debian:11", "debian", "bullseye", "", ""},
      {"debian:trixie", "debian", "trixie", "", ""},
      {"debian:sid-slim", "debian", "sid", "", ""},
      {"ubuntu:24.04", "ubuntu", "noble", "", ""},
      {"ubuntu:22.04", "ubuntu", "jammy", "", ""},
      {"ubuntu:noble-20251013", "ubuntu", "noble", "", ""},
      {"ubuntu:jammy-20240911.1", "ubuntu", "jammy", "", ""},
      // Aliases, as of January 2027.
      {"debian", "debian", "trixie", "latest", ""},
      {"debian:stable-slim", "debian", "trixie", "stable", ""},
      {"debian:oldstable", "debian", "bookworm", "oldstable", ""},
      {"debian:testing-20261201", "debian", "forky", "testing", ""},
      {"debian:unstable", "debian", "sid", "unstable", ""},
      {"ubuntu:latest", "ubuntu", "resolute", "latest", ""},
      // Registries, digests, the architectures' own repositories.
      {"docker.io/library/debian:bookworm", "debian", "bookworm", "", ""},
      {"index.docker.io/library/ubuntu:24.04", "ubuntu", "noble", "", ""},
      {"debian:bookworm-slim@sha256:0123abcd", "debian", "bookworm", "", ""},
      {"arm64v8/debian:bookworm", "debian", "bookworm", "", "arm64"},
      {"docker.io/i386/ubuntu:22.04", "ubuntu", "jammy", "", "i386"},
      {"arm32v7/python:3.12-slim-bookworm", "debian", "bookworm", "", "armhf"},
      // Images whose tag names their base.
      {"python:3.12-slim-bookworm", "debian", "bookworm", "", ""},
      {"node:22-bookworm-slim", "debian", "bookworm", "", ""},
      {"golang:1.23-trixie", "debian", "trixie", "", ""},
      {"buildpack-deps:bookworm-scm", "debian", "bookworm", "", ""},
      {"ruby:3.3-slim-bullseye", "debian", "bullseye", "", ""},
      {"rust:1.80-slim-bookworm", "debian", "bookworm", "", ""},
      {"eclipse-temurin:21-jammy", "ubuntu", "jammy", "", ""},
      {"ghcr.io/example/base:noble", "ubuntu", "noble", "", ""},
      {"localhost:5000/tools:1-bookworm@sha256:00", "debian", "bookworm", "", ""},
  };
  for (const ImageCase& c : cases) {
    // Names the image in a failure's output, since the expectations are the same lines for every
    // row.
    SCOPED_TRACE(c.image);
    const ImageRelease r = ReadImageRelease(c.image);
    // An empty unknown is the sign of success, so it is checked along with the fields.
    EXPECT_EQ(r.unknown, "");
    EXPECT_EQ(r.distribution, c.distribution);
    EXPECT_EQ(r.release, c.release);
    EXPECT_EQ(r.alias, c.alias);
    EXPECT_EQ(r.architecture, c.architecture);
  }
}

// The reasons are compared word for word, so a new wording must be made here too.
// quay.io/library/debian:stable fails because aliases are read only for Docker Hub's official
// images, and stable is no code name. debian:13.x matches the number 13 but has no digits after
// the dot.
TEST(ReadImageRelease, SaysWhyAReleaseCannotBeTold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"myorg/base:1", "its tag names no Debian or Ubuntu release"},
      {"python:3.12-slim", "its tag names no Debian or Ubuntu release"},
      {"alpine:3.20", "its tag names no Debian or Ubuntu release"},
      {"scratch", "it is an empty image, without apt"},
      {"debian@sha256:0123", "a digest alone does not say which release it is"},
      {"ubuntu:rolling", "its tag moves to a new release every six months; name the release"},
      {"debian:bookworm-extra", "its tag names no release"},
      {"debian:noble", "its tag names no release"},
      {"debian:13.x", "its tag names no release"},
      {"quay.io/library/debian:stable", "its tag names no Debian or Ubuntu release"},
      {"tools:bookworm-jammy", "its tag names two releases"},
  };
  for (const auto& [image, why] : cases) {
    SCOPED_TRACE(image);
    const ImageRelease r = ReadImageRelease(image);
    EXPECT_EQ(r.unknown, why);
    // A reason must come with no release at all, so that a caller cannot pick up a half-read one.
    EXPECT_EQ(r.distribution, "");
    EXPECT_EQ(r.release, "");
  }
}

// Covers the case-blind comparison with Linux/AMD64. Another system, a value without an
// architecture and an empty one give "" rather than a default.
TEST(PlatformArchitecture, NamesDebiansArchitecture) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"linux/amd64", "amd64"},
      {"linux/arm64", "arm64"},
      {"linux/arm64/v8", "arm64"},
      {"linux/arm/v7", "armhf"},
      {"linux/arm", "armhf"},
      {"linux/arm/v5", "armel"},
      {"linux/386", "i386"},
      {"linux/ppc64le", "ppc64el"},
      {"linux/s390x", "s390x"},
      {"Linux/AMD64", "amd64"},
      {"windows/amd64", ""},
      {"linux", ""},
      {"", ""},
  };
  for (const auto& [platform, arch] : cases) EXPECT_EQ(PlatformArchitecture(platform), arch) << platform;
}

TEST(IsStamp, TakesTheSnapshotForm) {
  EXPECT_TRUE(IsStamp("20240926T000000Z"));
  // Only the first sixteen bytes count, so a stamp can be tested where it stands inside a longer
  // text.
  EXPECT_TRUE(IsStamp("20240926T000000Z/ bookworm"));
  EXPECT_FALSE(IsStamp("20240926"));
  EXPECT_FALSE(IsStamp("20240926t000000Z"));
  // This one has the right length, with T at position 8 and Z at the end; only the T at position
  // 7, where a digit belongs, makes it fail.
  EXPECT_FALSE(IsStamp("2024092TT000000Z"));
}

}  // namespace
}  // namespace brimlet::stage
