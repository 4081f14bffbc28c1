#!/usr/bin/env bash
# Checks that every C++ file of the repository is formatted with its
# .clang-format; names the files that are not and the command that mends them.
set -uo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: make deps installs it"; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find common server console tools tests bench -name '*.cpp' -o -name '*.h')
unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "Not formatted with .clang-format:"
  printf '  %s\n' "${unformatted[@]}"
  echo "Format them with: clang-format -i ${unformatted[*]}"
  exit 1
fi
echo "all ${#files[@]} C++ files are formatted"
