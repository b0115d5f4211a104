#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Release build,
# then the build with AddressSanitizer and UndefinedBehaviorSanitizer, then
# each fuzz target for a short bounded time on its committed corpus. Every
# build fails on a compiler or linker warning.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for variant in build:Release:OFF build-asan:Debug:ON; do
  IFS=: read -r dir type sanitize <<<"$variant"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DBERTHD_SANITIZE="$sanitize" \
    -DBERTHD_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # Why each case that did not run was skipped (CTest lists them by name).
  grep -h '^SKIPPED \[' "$dir/Testing/Temporary/LastTest.log" | sort | uniq -c || true
done
echo "== fuzz targets, 15 s each"
FUZZ_WERROR=ON fuzz/run.sh 15
