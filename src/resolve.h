// Purely virtual names and the concrete packages that provide them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "executor.h"
#include "package.h"

namespace brimlet {

// What the resolver found for one virtual name: its provider, or the
// problem that says why apt named none.
struct Resolution {
  std::optional<AptPackage> provider;
  AptProblems problems;
};

// The pipeline that asks apt-cache showpkg for the name's first provider.
Command ResolverCommand(std::string_view name);

// Runs the pipeline that asks apt-cache showpkg for the name's first
// provider and reads its answer; a command that fails is the failure. When
// the pipeline's shell says it could not fork (resolvers side by side under
// a limit of processes), the commands started ahead are dropped and the
// pipeline runs once more, alone; with debug, the log then holds both
// records, and a replay answers from the later one, as the run did.
Expected<Resolution> GetNonVirtualPackage(Executor& executor, std::string_view name);

// Reads the pipeline's answer for name: the last line of the "Reverse
// Provides" block, "NAME VERSION ...".
Resolution ReadProviderLine(std::string_view name, std::string_view out);

}  // namespace brimlet
