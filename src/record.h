// The record of one external command and its JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

struct Execution {
  std::string Cmd;          // program name, " ", arguments joined by " "
  std::string CombinedOut;  // standard output and error, in the order written
  int64_t ExitCode = 0;

  // None when ExitCode is 0, otherwise the failure message.
  std::optional<std::string> Error() const;
  // The five-line JSON text of the record.
  std::string Serialize() const;

  bool operator==(const Execution&) const = default;
};

// Records are built once and handed out shared, read-only.
using ExecutionPtr = std::shared_ptr<const Execution>;

// The command-line text: name, one blank, the arguments joined by blanks.
std::string CmdLine(std::string_view name, const std::vector<std::string>& arg);

// Appends s as a JSON string (quotes included) with the escaping of Serialize.
void AppendJSONString(std::string& out, std::string_view s);

// Reads one record's JSON text into out, starting from an empty record.
// Returns the fault description on a syntax error or a value of the wrong
// kind; never ends the process.
std::optional<std::string> ParseExecution(std::string_view payload, Execution& out);

// ParseExecution, ending the program with the deserialisation report on a fault.
ExecutionPtr DeserializeExecution(std::string_view payload);

// "EXECUTION-OBJ-START\n" + Serialize() + "\nEXECUTION-OBJ-END".
std::string DebugRecord(const Execution& e);

}  // namespace brimlet
