#!/usr/bin/env bash
# Times the backup stage of a full synchronisation against the tools an
# operator would use, side by side on the same database:
#   - our dump alone                 vs  mariadb-dump --opt to a file
#   - our dump + archive             vs  mariadb-dump, then zip -6
#   - our dump + archive             vs  mariadb-dump --opt | pigz -6 -p2
#   - our archive's size             vs  zip -6's
#   - peak resident memory of each (/usr/bin/time -v)
# at each database size given in MB (default: 100 and 1000).
#
#   bench/dump/run.sh [size_mb ...]
#
# Environment: BENCH_REPEAT (runs per measure, best wall time kept; default 2),
# BENCH_OUT (work folder, default /tmp/syncora-dump-bench), BENCH_BUILD_DIR
# (release build of dump_bench, default build-dump/release), BENCH_INSTANCE
# (private MariaDB instance, default "bench").
# The databases live on that private instance (scripts/db.sh) and are
# made by scripts/make-bench-db.sh when missing. Never run by CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1000)
reps=${BENCH_REPEAT:-2}
out=${BENCH_OUT:-/tmp/syncora-dump-bench}
build=${BENCH_BUILD_DIR:-$root/build-dump/release}
instance=${BENCH_INSTANCE:-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_BENCH=ON \
  -DSYNCORA_TESTS=OFF -DSYNCORA_CLOUD=OFF >/dev/null
cmake --build "$build" --target dump_bench -j2 >/dev/null
ours=$build/bench/dump/dump_bench

bash "$root/scripts/db.sh" start "$instance" >/dev/null
eval "$(bash "$root/scripts/db.sh" env "$instance")"
export SYNCORA_DB_HOST SYNCORA_DB_PORT SYNCORA_DB_SOCKET
# mariadb-dump needs more than the agent's account has: the administrator.
login=(--no-defaults --protocol=socket --socket="$SYNCORA_DB_SOCKET" -uroot)

mkdir -p "$out"

# Runs a command under /usr/bin/time -v; sets WALL (seconds) and RSS (MB).
measure() {
  /usr/bin/time -v -o "$out/time.txt" "$@" >/dev/null
  WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ {
           n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' \
         "$out/time.txt")
  RSS=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$out/time.txt")
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a > b) ? a : b }'; }
mb() { awk -v n="$(stat -c %s "$1")" 'BEGIN { printf "%.0f", n / 1048576 }'; }

rows=()
for size in "${sizes[@]}"; do
  db=dumpbench_$size
  have=$(mariadb "${login[@]}" -N -e "SELECT COALESCE(SUM(DATA_LENGTH), 0) DIV 1048576
          FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db'")
  if [ "$have" -lt $((size * 9 / 10)) ]; then
    bash "$root/scripts/make-bench-db.sh" "$size" "$db" "$instance"
  fi
  # Both sides read a database whose pages are already cached.
  mariadb-dump "${login[@]}" --opt "$db" >/dev/null

  md="" ours_dump="" zip6="" ours_all="" md_rss="" ours_dump_rss="" ours_all_rss="" zip_rss=""
  piped=""
  for _ in $(seq 1 "$reps"); do
    rm -f "$out/ref.sql" "$out/ref.zip" "$out/ours.sql" "$out/ours.zip" "$out/ref.sql.gz"
    measure mariadb-dump "${login[@]}" --opt --result-file="$out/ref.sql" "$db"
    md=$(min "$WALL" "$md"); md_rss=$(max "$RSS" "$md_rss")
    measure zip -6 -q -j "$out/ref.zip" "$out/ref.sql"
    zip6=$(min "$WALL" "$zip6"); zip_rss=$(max "$RSS" "$zip_rss")
    # The streamed anchor: the dump piped through a parallel deflate.
    measure bash -c 'mariadb-dump "${@:2}" | pigz -6 -p2 >"$1"' _ "$out/ref.sql.gz" \
      "${login[@]}" --opt "$db"
    piped=$(min "$WALL" "$piped")
    rm -f "$out/ref.sql.gz"
    measure "$ours" "$db" "$out" ours --no-zip
    ours_dump=$(min "$WALL" "$ours_dump"); ours_dump_rss=$(max "$RSS" "$ours_dump_rss")
    rm -f "$out/ours.sql"
    measure "$ours" "$db" "$out" ours
    ours_all=$(min "$WALL" "$ours_all"); ours_all_rss=$(max "$RSS" "$ours_all_rss")
  done
  unzip -tq "$out/ours.zip" >/dev/null
  rows+=("$(awk -v size="$size" -v md="$md" -v od="$ours_dump" -v z="$zip6" -v oa="$ours_all" \
    -v mr="$md_rss" -v odr="$ours_dump_rss" -v oar="$ours_all_rss" -v zr="$zip_rss" \
    -v rs="$(mb "$out/ref.sql")" -v rz="$(mb "$out/ref.zip")" \
    -v os="$(mb "$out/ours.sql")" -v oz="$(mb "$out/ours.zip")" -v pp="$piped" \
    -v rzb="$(stat -c %s "$out/ref.zip")" -v ozb="$(stat -c %s "$out/ours.zip")" 'BEGIN {
      printf "| %s MB | %.2f s | %.2f s | **%.2f** | %.2f s | %.2f s | **%.2f** | %.2f s | **%.2f** | %s / %s MB | %s / %s MB | %s / %s MB | %s / %s MB | **%+.1f %%** |\n",
        size, md, od, od / md, md + z, oa, oa / (md + z), pp, oa / pp, mr, zr, odr, oar, rs, rz, os, oz,
        100 * (ozb / rzb - 1) }')")
done

echo
echo "$(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); best of $reps runs"
echo
echo "| database | mariadb-dump --opt | our dump | ratio | mariadb-dump + zip -6 | our dump + zip | ratio | mariadb-dump \| pigz -6 -p2 | ratio | peak RSS mariadb-dump / zip | peak RSS our dump / dump + zip | their script / zip | our script / zip | our zip vs zip -6 |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
