#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a fixed time, starting from the seeds in
# fuzz/corpus/<target>/ with the dictionary fuzz/dict/<target>.dict.
#
#   scripts/fuzz.sh [-t SECONDS] [-b BUILD_DIR] [TARGET...]
#
#   -t SECONDS   time per target (default 60)
#   -b DIR       build directory (default build-fuzz)
#   TARGET       memtable answer_text host_setup ini upload_answer update_answer
#                zip_extract
#                (default: all, one after the other)
#
# The corpus each run grows is kept in BUILD_DIR/corpus/<target>/ and reused
# by the next run; crashes and broken invariants land in
# BUILD_DIR/findings/<target>/ and make the script exit with 1. A finding is
# replayed with: BUILD_DIR/fuzz/fuzz_<target> BUILD_DIR/findings/<target>/crash-...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib/common.sh

seconds=60
build=build-fuzz
while getopts "t:b:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all=(memtable answer_text host_setup ini upload_answer update_answer zip_extract)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# clang and libFuzzer (libclang_rt.fuzzer comes with libclang-rt-14-dev on
# Debian 12): quiet when present.
bash scripts/install-deps.sh
apt_install clang libclang-rt-14-dev

# Optimised with debug information: the fuzzer's speed is its reach, and the
# sanitizers still see everything. Tests, cloud and benchmarks stay out.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSYNCORA_FUZZ=ON -DSYNCORA_TESTS=OFF -DSYNCORA_CLOUD=OFF -DSYNCORA_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize.supp:print_suppressions=0"
# The targets write their inputs to files, and the zip target unpacks each
# archive: in memory when /dev/shm is there (about five times as many runs as
# on this machine's disk), else in the build folder, never in the shared /tmp.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=/dev/shm/syncora-fuzz-$$
else
  scratch="$root/$build/scratch"
fi
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

summary=()
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/fuzz-$t.log"
  mkdir -p "$corpus" "$findings"
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  [ "$t" = zip_extract ] && args+=(-max_len=16384)
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  echo "== fuzz_$t for ${seconds} s"
  status=0
  "$bin" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  files=$(find "$corpus" -type f | wc -l)
  if [ $status -ne 0 ]; then
    failed=1
    echo "   FINDING (exit $status); log: $log"
    grep -E 'ERROR|invariant broken|runtime error|Test unit written' "$log" | head -5 | sed 's/^/   /'
    summary+=("$(printf '%-14s %12s %6s %6s %7s  FINDING' "$t" "${runs:-?}" "${secs:-?}" "${cov:-?}" "$files")")
  else
    summary+=("$(printf '%-14s %12s %6s %6s %7s  ok' "$t" "${runs:-?}" "${secs:-?}" "${cov:-?}" "$files")")
  fi
done

echo
printf '%-14s %12s %6s %6s %7s  %s\n' target executions s cov corpus result
printf '%s\n' "${summary[@]}"
exit $failed
