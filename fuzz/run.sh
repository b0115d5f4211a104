#!/bin/sh
# fuzz/run.sh [seconds] — builds the libFuzzer targets in build-fuzz and runs
# each of them for the given time (default 20 s), all at once, on a scratch
# copy of its committed corpus. Prints one line per target; exits non-zero
# when any target found a crash, a sanitizer report or a broken invariant.
# A crashing input is kept as fuzz/crashes/<target>-<n>, the target's output
# as fuzz/crashes/<target>-<n>.log.
#
# Environment: FUZZ_JOBS (parallel builds, default: all processors),
# FUZZ_KEEP=1 keeps the scratch directory (corpora grown by the run),
# FUZZ_WERROR=ON fails the build on any warning (as scripts/test.sh does).
set -u

seconds=${1:-20}
case $seconds in
  ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$top/build-fuzz
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 4)}

werror=${FUZZ_WERROR:-OFF}

# Configure once with clang, fuzzing and the sanitizers on (again when the
# warnings gate changed).
if ! grep -q '^BERTHD_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
   ! grep -q "^BERTHD_WERROR:BOOL=$werror\$" "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DBERTHD_FUZZ=ON \
    -DBERTHD_SANITIZE=ON -DBERTHD_WERROR="$werror" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 || {
    echo "fuzz: configure failed, see $build.configure.log" >&2
    exit 1
  }
  rm -f "$build.configure.log"
fi
if ! cmake --build "$build" --target fuzz -j "$jobs" >"$build/fuzz-build.log" 2>&1; then
  tail -n 30 "$build/fuzz-build.log" >&2
  echo "fuzz: build failed, see $build/fuzz-build.log" >&2
  exit 1
fi

# Scratch on tmpfs when there is one: the session target syncs spool files.
if [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
scratch=$(mktemp -d "$base/berthd-fuzz-run.XXXXXX") || exit 1
if [ "${FUZZ_KEEP:-0}" = 1 ]; then
  echo "fuzz: scratch kept in $scratch"
else
  trap 'rm -rf "$scratch"' EXIT
fi
trap 'exit 130' INT TERM

# target  max_len  timeout(s)  dictionary
targets="
fuzz_session 8192 30 session.dict
fuzz_config 4096 10 config.dict
fuzz_control 16384 10 control.dict
fuzz_aliases 8192 10 -
fuzz_esmtp 1024 10 session.dict
"

# ASan's quarantine is kept small: the session target forks a delivery agent
# per accepted message, and a large heap makes every fork slower.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS UBSAN_OPTIONS

# All targets at once; the block waits for them (a pipeline runs in a subshell).
echo "$targets" | {
  while read -r name maxlen timeout dict; do
    [ -n "$name" ] || continue
    dir=$scratch/$name
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    cp "$here/corpus/$name/"* "$dir/corpus/"
    set -- -max_total_time="$seconds" -max_len="$maxlen" -timeout="$timeout" \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/"
    [ "$dict" = - ] || set -- "$@" -dict="$here/$dict"
    # The harness makes its scratch root under TMPDIR.
    ( cd "$dir" && TMPDIR=$dir/tmp "$build/fuzz/$name" "$@" corpus >"$dir/log" 2>&1
      echo $? >"$dir/status" ) &
  done
  wait
}

failed=0
for name in $(echo "$targets" | awk '{print $1}'); do
  dir=$scratch/$name
  status=$(cat "$dir/status" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  cov=$(sed -n 's/.*DONE *cov: \([0-9]*\).*/\1/p' "$dir/log" | tail -n 1)
  files=$(ls "$dir/corpus" | wc -l)
  artifact=$(ls "$dir/artifacts" 2>/dev/null | head -n 1)
  if [ "$status" = 0 ] && [ -z "$artifact" ]; then
    echo "$name: ok, ${runs:-?} runs in ${seconds}s (${speed:-?} exec/s), cov ${cov:-?}, corpus $files"
    continue
  fi
  failed=1
  mkdir -p "$here/crashes"
  n=1
  while [ -e "$here/crashes/$name-$n" ]; do n=$((n + 1)); done
  cp "$dir/log" "$here/crashes/$name-$n.log"
  if [ -n "$artifact" ]; then
    cp "$dir/artifacts/$artifact" "$here/crashes/$name-$n"
    echo "$name: FAILED (exit $status): input fuzz/crashes/$name-$n, output fuzz/crashes/$name-$n.log"
  else
    echo "$name: FAILED (exit $status), no input saved: output fuzz/crashes/$name-$n.log"
  fi
  grep -a -m 3 -E 'ERROR: |runtime error|FUZZ INVARIANT BROKEN' "$dir/log" | sed 's/^/    /'
done
exit $failed
