#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Release build
# with one event loop (LOOPS 1), then the build with AddressSanitizer and
# UndefinedBehaviorSanitizer with four, then the ThreadSanitizer build with
# four (a report from any of its programs fails the run), then each fuzz
# target for a short bounded time on its committed corpus. Every build fails
# on a compiler or linker warning. A failed case is run a second time; the
# cases that passed only then are listed after each build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
tsan_logs=$(mktemp -d /tmp/berthd-tsan.XXXXXX)
chmod 1777 "$tsan_logs"  # daemons of other accounts write their reports too
trap 'rm -rf "$tsan_logs"' EXIT
# The sanitizer's own SEGV handler would stand in for the default action the
# fatal-signal cases expect. The suppressions are read from a copy beside the
# reports, since the programs the tests run as other accounts may not be able
# to enter the clone (under /root, say); an unreadable file ends them at start.
cp tests/sanitizers/tsan.supp "$tsan_logs/tsan.supp"
chmod 0644 "$tsan_logs/tsan.supp"
export TSAN_OPTIONS="halt_on_error=0 handle_segv=0 log_path=$tsan_logs/report \
suppressions=$tsan_logs/tsan.supp"
for variant in build:Release:OFF:1 build-asan:Debug:ON:4 build-tsan:RelWithDebInfo:thread:4; do
  IFS=: read -r dir type sanitize loops <<<"$variant"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DBERTHD_SANITIZE="$sanitize" \
    -DBERTHD_WERROR=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests in $dir, the daemons with LOOPS $loops"
  # A case that fails is run once more, and the run says so: a failure that
  # does not come back is shown as such, not hidden, and one that does fails.
  BERTHD_TEST_LOOPS=$loops ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    --repeat until-pass:2 | tee "$dir/ctest-output.txt"
  if grep -qE '\*\*\*(Failed|Timeout|Exception)' "$dir/ctest-output.txt"; then
    echo "== passed only when run again in $dir:"
    grep -E '\*\*\*(Failed|Timeout|Exception)' "$dir/ctest-output.txt" |
      sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/  \1/' | sort -u
  fi
  # Why each case that did not run was skipped (CTest lists them by name).
  grep -h '^SKIPPED \[' "$dir/Testing/Temporary/LastTest.log" | sort | uniq -c || true
done
if compgen -G "$tsan_logs/report*" >/dev/null; then
  cat "$tsan_logs"/report* >&2
  echo "ThreadSanitizer reported the races above" >&2
  exit 1
fi
echo "== fuzz targets, 15 s each"
FUZZ_WERROR=ON fuzz/run.sh 15
