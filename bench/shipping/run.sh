#!/usr/bin/env bash
# Builds and runs the shipping benchmark on the private "bench" MariaDB
# instance (its own server; the "test" instance is left alone). Arguments go to
# the program, e.g. --sizes 1000,10000 --reps 5.
#
#   bash bench/shipping/run.sh [--sizes N,N,...] [--reps R]
#
# BENCH_INSTANCE names another private instance (default "bench"), for
# machines where other runs use that one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_BENCH=ON \
    -DSYNCORA_TESTS=OFF -DSYNCORA_CLOUD=OFF >/dev/null
fi
cmake --build "$build" --target bench_shipping -j2 >/dev/null
instance=${BENCH_INSTANCE:-bench}
bash "$root/scripts/db.sh" start "$instance" >/dev/null
eval "$(bash "$root/scripts/db.sh" env "$instance")"
# The server's CPU time is read from /proc while the benchmark runs.
export SHIPBENCH_SERVER_PID=$(cat "$root/.run/db-$instance/mysqld.pid" 2>/dev/null || true)
exec "$build/bench/shipping/bench_shipping" "$@"
