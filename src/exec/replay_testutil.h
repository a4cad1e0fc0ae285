// What the unit tests of the replay file share: records written as they
// stand in a debug log.
#pragma once

#include <string>
#include <string_view>

namespace brimlet::replaytest {

// One record's JSON text as the program writes it (texts need no escaping here).
inline std::string Json(std::string_view cmd, std::string_view out, int code = 0) {
  return "{\n \"Cmd\": \"" + std::string(cmd) + "\",\n \"CombinedOut\": \"" + std::string(out) +
         "\",\n \"ExitCode\": " + std::to_string(code) + "\n}";
}

// A debug record as it stands in a log, with the date prefix.
inline std::string Record(std::string_view cmd, std::string_view out, int code = 0) {
  return "2024/05/06 07:08:09 EXECUTION-OBJ-START\n" + Json(cmd, out, code) + "\nEXECUTION-OBJ-END\n";
}

}  // namespace brimlet::replaytest
