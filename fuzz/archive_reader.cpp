// The archive readers, with no executor or file: the machine's sources
// taken to a snapshot (as a one-line file and as a deb822 file), the
// minimal installed set read from apt's records, and apt-config's answer
// about the machine. Whatever the text: each returns; a one-line file keeps
// its number of lines; every warning names a URI found in the input; every
// record of the minimal set is marked installed; the machine's native
// architecture comes first and once.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive.h"
#include "check.h"

namespace {

size_t lines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  brimlet::ArchiveBases bases;
  bases.debian = {"trusted=yes", "file:/srv/debian"};
  const brimlet::SnapshotSources moved =
      brimlet::SnapshotMachineSources({{"sources.list", input}, {"x.sources", input}}, "20240101T000000Z", bases);
  FUZZ_REQUIRE(moved.files.size() == 2, "each file is kept");
  FUZZ_REQUIRE(lines(moved.files[0].text) == lines(input), "a one-line file keeps its lines");
  const std::string_view prefix = "-snapshot: ";
  for (const std::string& warning : moved.warnings) {
    const std::string_view rest = std::string_view(warning).substr(prefix.size());
    const std::string uri(rest.substr(0, rest.find(" is no Debian or Ubuntu archive")));
    FUZZ_REQUIRE(warning.starts_with(prefix) && input.find(uri) != std::string::npos, "a warning names a URI");
  }

  const std::string status = brimlet::MinimalStatus(input, "amd64");
  size_t records = 0;
  size_t marks = 0;
  for (size_t at = 0; (at = status.find("Package:", at)) != std::string::npos; at += 8)
    if (at == 0 || (at >= 2 && status.compare(at - 2, 2, "\n\n") == 0)) ++records;
  for (size_t at = 0; (at = status.find("\nStatus: install ok installed\n", at)) != std::string::npos; ++at) ++marks;
  FUZZ_REQUIRE(records <= marks, "every record of the minimal set is marked installed");

  if (const std::optional<brimlet::MachineApt> machine = brimlet::ReadMachineApt(input)) {
    FUZZ_REQUIRE(!machine->archs.empty(), "the machine has a native architecture");
    FUZZ_REQUIRE(std::count(machine->archs.begin(), machine->archs.end(), machine->archs.front()) == 1,
                 "the native architecture comes once");
  }
  return 0;
}
