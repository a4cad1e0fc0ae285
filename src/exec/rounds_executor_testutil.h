// An executor for the unit tests that run real commands: passes every
// command on to a live executor of a few slots, and notes each batch it is
// asked to run side by side (ExecEach), and every command run or started
// outside them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "executor.h"
#include "process.h"
#include "record.h"

namespace brimlet {

class RoundsExecutor : public Executor {
 public:
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    alone.push_back(CmdLine(name, args));
    return live_.Exec(name, args);
  }
  void Prefetch(const std::vector<Command>& commands) override {
    for (const Command& c : commands) alone.push_back("ahead " + CmdLine(c.name, c.args));
    live_.Prefetch(commands);
  }
  void DropPrefetched() override { live_.DropPrefetched(); }
  void UseAptConfig(const std::string& config) override { live_.UseAptConfig(config); }
  std::vector<Expected<ExecutionPtr>> ExecEach(const std::vector<ConfiguredCommand>& commands) override {
    std::vector<std::string> round;
    for (const ConfiguredCommand& c : commands) round.push_back(CmdLine(c.command.name, c.command.args));
    rounds.push_back(round);
    return live_.ExecEach(commands);
  }

  std::vector<std::vector<std::string>> rounds;  // each batch's command lines
  std::vector<std::string> alone;                // every command outside them, "ahead " if started ahead

 private:
  BinExecutor live_{4};
};

}  // namespace brimlet
