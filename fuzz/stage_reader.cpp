// The stage reader, with no executor. Whatever the text: the reader returns;
// every install lies in exactly one stage, in order; a parent stage comes
// before its child; a stamp's bytes, where it names them, are that stamp in
// the text, and so are a default's names; and moving every stamp whose bytes
// are named to another stamp reads again into the same stages, each of those
// stamps moved and nothing else about the snapshot changed.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "dockerfile.h"
#include "dockerfile_pin.h"
#include "dockerfile_stage.h"

namespace {

constexpr std::string_view kMoved = "20991231T235959Z";

bool isStamp(std::string_view s) {
  if (s.size() != 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    const char c = s[i];
    if (!(i == 8 ? c == 'T' : i == 15 ? c == 'Z' : c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const brimlet::DockerfileReading reading = brimlet::ReadDockerfile(input);
  const brimlet::DockerStages stages = brimlet::ReadDockerStages(input, reading);
  size_t next = 0;
  std::vector<brimlet::Replacement> moves;
  std::set<size_t> moved;
  for (size_t s = 0; s < stages.stages.size(); ++s) {
    const brimlet::DockerStage& st = stages.stages[s];
    FUZZ_REQUIRE(!st.parent || *st.parent < s, "a parent stage comes first");
    FUZZ_REQUIRE(s == 0 || st.line > stages.stages[s - 1].line, "stages in the order of the file");
    for (size_t i : st.installs) FUZZ_REQUIRE(i == next++, "every install in one stage, in order");
    FUZZ_REQUIRE(st.archive.snapshot == (st.stamps.empty() ? "" : st.stamps[0].stamp), "the snapshot is the stamp");
    for (const brimlet::StageStamp& stamp : st.stamps) {
      FUZZ_REQUIRE(isStamp(stamp.stamp), "a stamp has the stamp's form");
      if (stamp.begin == stamp.end) continue;
      FUZZ_REQUIRE(stamp.end == stamp.begin + 16 && stamp.end <= input.size(), "a stamp's bytes lie in the text");
      FUZZ_REQUIRE(input.substr(stamp.begin, 16) == stamp.stamp, "a stamp's bytes are the stamp");
      if (moved.insert(stamp.begin).second) moves.push_back({stamp.begin, stamp.end, std::string(kMoved)});
    }
    for (const brimlet::StageVariableOperand& v : st.variables) {
      FUZZ_REQUIRE(v.install < reading.installs.size() && v.operand < reading.installs[v.install].operands.size(),
                   "a variable operand is one of the reading's");
      FUZZ_REQUIRE(!v.names.empty(), "a variable operand has names");
      for (const brimlet::DockerOperand& n : v.names) {
        FUZZ_REQUIRE(n.begin < n.end && n.end <= input.size(), "a name's bytes lie in the text");
        FUZZ_REQUIRE(input.substr(n.begin, n.end - n.begin) == n.word, "a name's bytes are its word");
      }
    }
  }
  FUZZ_REQUIRE(next == reading.installs.size(), "every install in a stage");
  if (stages.error || moves.empty()) return 0;
  const std::string output = brimlet::ApplyReplacements(input, moves);
  const brimlet::DockerStages again = brimlet::ReadDockerStages(output, brimlet::ReadDockerfile(output));
  FUZZ_REQUIRE(again.stages.size() == stages.stages.size(), "the moved text has the same stages");
  for (size_t s = 0; s < stages.stages.size(); ++s) {
    const auto& before = stages.stages[s].stamps;
    const auto& after = again.stages[s].stamps;
    FUZZ_REQUIRE(before.size() == after.size(), "the moved text names as many stamps");
    for (size_t k = 0; k < before.size(); ++k) {
      FUZZ_REQUIRE(after[k].begin == before[k].begin && after[k].line == before[k].line, "a stamp stays in place");
      FUZZ_REQUIRE(after[k].stamp == (before[k].begin == before[k].end ? before[k].stamp : std::string(kMoved)),
                   "a stamp with bytes is moved, one without is not");
    }
  }
  return 0;
}
