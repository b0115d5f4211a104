#!/usr/bin/env bash
# run.sh — builds berthd, its agent and berthctl in release form (build-bench;
# soak.py and attacks.py use the same) and runs the benchmark
# (bench.py) on loopback: berthd against two Postfix settings, aiosmtpd and
# smtp-sink; then the STARTTLS rows (tls_bench.py): berthd against a Postfix
# with the same certificate. `run.sh tls` runs the STARTTLS rows alone,
# BENCH_TLS=0 leaves them out.
# BENCH_QUICK=1 for a run of a few minutes. Needs bench/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-$PWD/build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target berthd vudeZararad berthctl >/dev/null
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"  # 1,000 idle connections
ulimit -c 0   # no core files, should a daemon abort during a run
export BENCH_BUILD=$build
if [ "${1:-}" = tls ]; then
  exec /usr/bin/python3 bench/tls_bench.py
fi
/usr/bin/python3 bench/bench.py "$@"
if [ "${BENCH_TLS:-1}" != 0 ]; then
  /usr/bin/python3 bench/tls_bench.py
fi
