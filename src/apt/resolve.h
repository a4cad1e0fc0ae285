// Purely virtual names and the concrete packages that provide them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Reads the pipeline's answer for name: the line after "Reverse Provides:",
// apt's first provider, "NAME VERSION ...". The provider's origin names the
// virtual name.
Resolution ReadProviderLine(std::string_view name, std::string_view out);

// apt-cache showpkg for the names: every provider of each, where the
// resolver's pipeline keeps only the first.
Command ProvidersCommand(const std::vector<std::string>& names);

// Reads that answer: for each package, the names of its "Reverse Provides:"
// block in apt's order, each once. Runs nothing and logs nothing.
std::map<std::string, std::vector<std::string>, std::less<>> ReadReverseProvides(std::string_view out);

}  // namespace brimlet
