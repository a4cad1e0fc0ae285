// An executor for the unit tests: answers each command line from a table
// and records the calls in order.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "executor.h"

namespace brimlet {

class FakeExecutor : public Executor {
 public:
  std::map<std::string, Execution> answers;
  std::vector<std::string> calls;

  // A second answer for the same cmd replaces the first.
  void Answer(const std::string& cmd, std::string out, int64_t code = 0) {
    answers[cmd] = Execution{cmd, std::move(out), code};
  }

  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    std::string cmd(name);
    // The space is added even without arguments, so "prog" with {} is looked up as "prog ".
    cmd.push_back(' ');
    // Arguments are joined unquoted: {"a b"} and {"a", "b"} give the same key.
    for (size_t i = 0; i < args.size(); ++i) cmd += (i ? " " : "") + args[i];
    calls.push_back(cmd);
    auto it = answers.find(cmd);
    if (it == answers.end()) {
      // This failure does not stop the test, so an empty result with status 0 follows.
      ADD_FAILURE() << "unexpected command: " << cmd;
      return std::make_shared<const Execution>(Execution{cmd, "", 0});
    }
    return std::make_shared<const Execution>(it->second);
  }
};

inline std::string ShowCmd(const std::string& names) { return "apt-cache --quiet=0 --no-all-versions show " + names; }

// quotedName goes in as it is, so the caller must quote it exactly as the command under test does.
inline std::string ResolveCmd(const std::string& quotedName) {
  return "bash -c apt-cache showpkg " + quotedName + " | grep -A 1 \"Reverse Provides\" | tail -1";
}

}  // namespace brimlet
