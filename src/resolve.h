// Purely virtual names and the concrete packages that provide them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "executor.h"

namespace brimlet {

struct AptPackage {
  std::string Name;
  std::string Version;
  bool operator==(const AptPackage&) const = default;
};

// What the resolver found for one virtual name: its provider, or the
// problem text that says why apt named none.
struct Resolution {
  std::optional<AptPackage> provider;
  std::optional<std::string> problem;
};

// The pipeline that asks apt-cache showpkg for the name's first provider.
Command ResolverCommand(std::string_view name);

// Runs the pipeline that asks apt-cache showpkg for the name's first
// provider and reads its answer; a command that fails is the failure.
Expected<Resolution> GetNonVirtualPackage(Executor& executor, std::string_view name);

// Reads the pipeline's answer for name: the last line of the "Reverse
// Provides" block, "NAME VERSION ...".
Resolution ReadProviderLine(std::string_view name, std::string_view out);

// Whether line begins with "E: ", "N: " or "W: ".
bool isErrLine(std::string_view line);

// Quotes a text for the shell: unchanged when made of safe characters only,
// otherwise in single quotation marks.
std::string shellQuote(std::string_view s);

}  // namespace brimlet
