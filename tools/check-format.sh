#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/, fuzz/ or bench/ differs from what
# clang-format makes of it under the .clang-format at the top.
# Needs the Debian package clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
# The generated tables are written by tools/gen-unicode-tables.py, not by hand.
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' | grep -vx 'src/base/text_tables.cpp')
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files formatted"
