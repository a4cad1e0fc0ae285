// A unified diff of two texts, as diff -u writes it, for showing what a
// rewrite would change.
#pragma once

#include <string>
#include <string_view>

namespace brimlet {

// The diff from before to after with three lines of context, headed
// "--- NAME" and "+++ NAME"; "" when the texts are equal. A last line
// without a newline is marked "\ No newline at end of file".
std::string UnifiedDiff(std::string_view name, std::string_view before, std::string_view after);

}  // namespace brimlet
