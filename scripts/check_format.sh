#!/usr/bin/env bash
# Checks that every C++ file of the repository is formatted with its
# .clang-format; names the files that are not and the command that mends them.
set -uo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: make deps installs it"; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find common server console tools tests bench -name '*.cpp' -o -name '*.h')
# One run over every file; its complaints start with the file's name.
mapfile -t unformatted < <(clang-format --dry-run -Werror "${files[@]}" 2>&1 >/dev/null |
  grep -E '^[^:]+:[0-9]+:[0-9]+: error: code should be clang-formatted' | cut -d: -f1 | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "Not formatted with .clang-format:"
  printf '  %s\n' "${unformatted[@]}"
  echo "Format them with: clang-format -i ${unformatted[*]}"
  exit 1
fi
echo "all ${#files[@]} C++ files are formatted"
