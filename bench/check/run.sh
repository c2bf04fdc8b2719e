#!/usr/bin/env bash
# The cost of the cloud-copy check on the bench database: one full pass at
# full speed (the agent runs it spread over a day), the longest lock it held,
# and the restaurant's write latency beside it and without it.
#
#   bench/check/run.sh [size_mb] [chunk rows]
#
# Defaults: 1000 MB, 1000 rows. The database is scripts/make-bench-db.sh's
# (made when missing), on the private instance "bench"; a sqllog table is
# added to it. Environment: BENCH_BUILD_DIR (default build-check/release),
# BENCH_WRITE_SECONDS (writes measured without the pass, default 20). Never
# run by CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-1000}
rows=${2:-1000}
build=${BENCH_BUILD_DIR:-$root/build-check/release}
db=dumpbench_$size

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_BENCH=ON \
  -DSYNCORA_TESTS=OFF -DSYNCORA_CLOUD=OFF >/dev/null
cmake --build "$build" --target check_bench -j2 >/dev/null

bash "$root/scripts/db.sh" start bench >/dev/null
eval "$(bash "$root/scripts/db.sh" env bench)"
export SYNCORA_DB_HOST SYNCORA_DB_PORT SYNCORA_DB_SOCKET
login=(--no-defaults --protocol=socket --socket="$SYNCORA_DB_SOCKET" -unorvik -p83069)
data_mb() {
  mariadb "${login[@]}" -N -e "SELECT COALESCE(SUM(DATA_LENGTH), 0) DIV 1048576
    FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db'"
}
if [ "$(data_mb)" -lt $((size * 9 / 10)) ]; then
  bash "$root/scripts/make-bench-db.sh" "$size" "$db" bench
fi
have=$(data_mb)
mariadb "${login[@]}" "$db" -e "CREATE TABLE IF NOT EXISTS sqllog (COD INT NOT NULL AUTO_INCREMENT,
  SQLTEXT LONGTEXT, PRIMARY KEY (COD)) ENGINE=InnoDB; TRUNCATE sqllog"
# Pages already cached, as on a server that has been running.
mariadb "${login[@]}" "$db" -N -e "SELECT COUNT(*) FROM pedidos; SELECT COUNT(*) FROM itens" >/dev/null

echo "$(nproc) cores; database $db ($have MB of data)"
"$build/bench/check/check_bench" "$db" "$rows" "${BENCH_WRITE_SECONDS:-20}"
