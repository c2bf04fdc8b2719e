#!/usr/bin/env bash
# Shipping throughput of the Linux program against the Windows program under
# Wine, on the same backlog and the same databases, in one run.
#
#   bash bench/wine-shipping/run.sh [--sizes 5000,20000] [--programs linux,windows]
#                                   [--batch 300] [--trace] [--strace] [--probe]
#
#   --sizes N,...      statements in sqllog when the agent starts (default 5000,20000)
#   --programs P,...   linux (its own build, local socket), linux-tcp (the same
#                      over TCP to 127.0.0.1, as the Windows program must) and
#                      windows (build-win/Syncora/Syncora.exe under Wine, or
#                      --program PATH); default linux,windows
#   --batch B          the cloud's "pacote" (default 300, as the end-to-end test)
#   --trace            also log every statement of the local server (slow log
#                      with long_query_time=0 and the general log, into tables)
#                      and summarise connections and time per shipping run
#   --strace           also count the agent's system calls (strace -c -f)
#   --probe            also time one HTTPS request as the agent makes it, with
#                      and without the Windows certificate store
#                      (tls_probe.c, natively and under Wine)
#
# For every size the backlog is made once: the restaurant simulator writes
# statements into the local database until sqllog holds N of them (rows past
# the N-th are dropped from sqllog), and the local database is dumped. Each
# program then starts from that same dump, against a cloud copy made from the
# same empty restaurant and a cloud service started afresh (shipping interval
# "tempocriareq" 200 ms, batch "pacote" B). The time runs from the agent's
# start until sqllog, requisicoesapi and detrequisicoesapi are empty and the
# cloud has applied all N statements; the time of the first applied statement
# is kept too, so that start-up (Wine's included) can be told from shipping.
#
# Private to this working tree: a Release build in build-longrun/
# (LONGRUN_BUILD_DIR, shared with bench/longrun), MariaDB instances "wship" and
# "wship-cloud", Wine prefix .run/wine-bench (BENCH_WINEPREFIX), state and
# logs in .run/wine-shipping/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

sizes=5000,20000
programs=linux,windows
batch=300
trace=0
use_strace=0
probe=0
program=""
args=("$@")
usage() { sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=${2:?}; shift 2 ;;
    --programs) programs=${2:?}; shift 2 ;;
    --batch) batch=${2:?}; shift 2 ;;
    --program) program=${2:?}; shift 2 ;;
    --trace) trace=1; shift ;;
    --strace) use_strace=1; shift ;;
    --probe) probe=1; shift ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
IFS=, read -r -a size_list <<<"$sizes"
IFS=, read -r -a program_list <<<"$programs"
for v in "${size_list[@]}" "$batch"; do
  [[ "$v" =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || { echo "whole numbers only: $v" >&2; exit 2; }
done
windows=0
for p in "${program_list[@]}"; do
  case "$p" in
    linux|linux-tcp) ;;
    windows) windows=1 ;;
    *) echo "unknown program: $p" >&2; exit 2 ;;
  esac
done
if [ "$windows" = 1 ]; then
  program=$(readlink -f "${program:-$root/build-win/Syncora/Syncora.exe}")
  [ -f "$program" ] || { echo "no Windows program at $program (bash scripts/windows/build.sh)" >&2; exit 1; }
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "${args[@]}"
  fi
fi

API_PORT=${WSHIP_API_PORT:-18643}
UPDATE_PORT=${WSHIP_UPDATE_PORT:-18644}
DOWNLOAD_PORT=${WSHIP_DOWNLOAD_PORT:-18280}
# A token is the client's only credential: 128 random bits at least.
TOKEN=WSHIP-TOKEN-k7Qm2xV9pL4wR8tZ
BANCO=comanda_nuvem_wship
STATE_DB=syncora_nuvem_wship
LIMIT_S=${WSHIP_LIMIT_S:-170}
build=${LONGRUN_BUILD_DIR:-$root/build-longrun}
state="$root/.run/wine-shipping"

say() { printf '== %s\n' "$*"; }
now() { date +%s.%N; }

# 1. Build (Release, as bench/longrun).
say "build ($build)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_TESTS=OFF \
    -DSYNCORA_BENCH=OFF -DSYNCORA_CLOUD=ON >/dev/null
fi
cmake --build "$build" -j2 --target Syncora syncora-cloud comandex-sim >/dev/null

if [ "$windows" = 1 ]; then
  export WINEPREFIX=${BENCH_WINEPREFIX:-$root/.run/wine-bench}
  export WINEDEBUG=-all
  wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
  [ -x "$wine" ] || { echo "no wine found (bash scripts/windows/deps.sh)" >&2; exit 1; }
  wineserver_cmd="$(dirname "$(readlink -f "$wine")")/wineserver"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "Wine prefix $WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    "$wine" wineboot -i >/dev/null 2>&1 || true
  fi
fi

# 2. Databases.
say "MariaDB instances wship and wship-cloud"
bash scripts/db.sh start wship >/dev/null
bash scripts/db.sh start wship-cloud >/dev/null
local_env=$(bash scripts/db.sh env wship)
local_sock=$(printf '%s\n' "$local_env" | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
local_port=$(printf '%s\n' "$local_env" | sed -n 's/^export SYNCORA_DB_PORT=//p')
cloud_sock=$(bash scripts/db.sh env wship-cloud | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
local_root() { mariadb --no-defaults --protocol=socket --socket="$local_sock" -uroot -N -B "$@"; }
local_sql() { local_root comanda -e "$1"; }
cloud_sql() { mariadb --no-defaults --protocol=socket --socket="$cloud_sock" -uroot -N -B -e "$1"; }
dump_local() { mariadb-dump --no-defaults --protocol=socket --socket="$local_sock" -uroot \
  --single-transaction --skip-dump-date "$@" comanda; }
rm -rf "$state"
mkdir -p "$state/Comandex"

cloud_pid=""
agent_pid=""
sim_pid=""
stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
trace_off() {
  local_root -e "SET GLOBAL slow_query_log=0; SET GLOBAL general_log=0; SET GLOBAL long_query_time=10" \
    2>/dev/null || true
}
cleanup() {
  stop_pid "$sim_pid"; stop_pid "$agent_pid"; stop_pid "$cloud_pid"
  trace_off
  if [ "$windows" = 1 ]; then "$wineserver_cmd" -k 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_cloud() {
  # The clients file holds the token: its owner's alone.
  (umask 077 && : >"$state/clients.ini") && chmod 600 "$state/clients.ini"
  printf '[%s]\nbanco=%s\ntempocriareq=200\ntempoenviaeq=200\ntempoconsultareq=200\npacote=%s\n' \
    "$TOKEN" "$BANCO" "$batch" >"$state/clients.ini"
  "$build/cloud/syncora-cloud" --data "$state/cloud-data" --host 127.0.0.1 \
    --api-port "$API_PORT" --update-port "$UPDATE_PORT" --download-port "$DOWNLOAD_PORT" \
    --db-socket "$cloud_sock" --state-db "$STATE_DB" --clients "$state/clients.ini" \
    --log "$1" >"$1.out" 2>&1 &
  cloud_pid=$!
  for _ in $(seq 1 100); do
    grep -q "CA file" "$1.out" 2>/dev/null && return 0
    kill -0 "$cloud_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "syncora-cloud did not start; see $1" >&2
  exit 1
}

# 3. The empty restaurant (the cloud copy every run starts from).
say "empty restaurant"
bash scripts/db.sh reset wship >/dev/null
dump_local --ignore-table=comanda.sqllog --ignore-table=comanda.sqllogam \
  --ignore-table=comanda.requisicoesapi --ignore-table=comanda.requisicoesapiam \
  --ignore-table=comanda.detrequisicoesapi --ignore-table=comanda.detrequisicoesapiam \
  >"$state/cloud-base.sql"

printf 'IPSERVER=127.0.0.1\r\n' >"$state/Comandex/Setup.ini"
eval "$local_env"
export SYNCORA_HOST_SETUP="$state/Comandex/Setup.ini"
export SYNCORA_API_URL="https://127.0.0.1:$API_PORT/v1/"
export SYNCORA_SYNC_URL="https://127.0.0.1:$API_PORT/sync/"
export SYNCORA_UPDATE_URL="https://127.0.0.1:$UPDATE_PORT/v1/"
export SYNCORA_DOWNLOAD_URL="http://127.0.0.1:$DOWNLOAD_PORT/Arquivos/Update/syncora/"
export SYNCORA_CLOUD_DB_HOST=127.0.0.1

# 4. One backlog per size, made once by the simulator and dumped.
make_backlog() {
  local n=$1 file=$2 count=0
  bash scripts/db.sh reset wship >/dev/null
  "$build/cloud/comandex-sim" --rate 0 --seed 1 --quiet >"$state/sim-$n.log" 2>&1 &
  sim_pid=$!
  while [ "$count" -lt "$n" ]; do
    sleep 0.2
    kill -0 "$sim_pid" 2>/dev/null || { echo "comandex-sim ended; see $state/sim-$n.log" >&2; exit 1; }
    count=$(local_sql "SELECT COUNT(*) FROM sqllog")
  done
  stop_pid "$sim_pid"; sim_pid=""
  # Exactly N: the statements past the N-th stay applied locally but are not
  # shipped (the run counts what the cloud applies, it does not compare copies).
  local_sql "DELETE FROM sqllog WHERE COD > (SELECT COD FROM (SELECT COD FROM sqllog ORDER BY COD LIMIT 1 OFFSET $((n - 1))) x)"
  dump_local >"$file"
}

# The Windows program's process: Wine's loader rewrites its command line.
wine_program_pid() {
  local p first
  for p in /proc/[0-9]*; do
    first=$(tr '\0' '\n' <"$p/cmdline" 2>/dev/null | head -1) || continue
    case "$first" in *'\Syncora.exe'|*/Syncora.exe) ;; *) continue ;; esac
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/}"
    return
  done
}

# 5. One measured run: program, size, backlog file. Prints one result line
# into $state/results.tsv.
run_one() {
  local kind=$1 n=$2 file=$3 dir="$state/run-$1-$2"
  mkdir -p "$dir/agent"
  # Local: the backlog, exactly as dumped.
  local_root -e "DROP DATABASE IF EXISTS comanda; CREATE DATABASE comanda"
  local_root comanda <"$file"
  # Cloud: the empty restaurant, no requisition history, the service afresh.
  stop_pid "$cloud_pid"; cloud_pid=""
  cloud_sql "DROP DATABASE IF EXISTS $BANCO; DROP DATABASE IF EXISTS $STATE_DB; CREATE DATABASE $BANCO"
  mariadb --no-defaults --protocol=socket --socket="$cloud_sock" -uroot "$BANCO" <"$state/cloud-base.sql"
  start_cloud "$dir/cloud.log"
  export SYNCORA_CA_FILE="$state/cloud-data/tls/ca.pem"
  printf '[APIREPLICADOR]\r\nTOKEN=%s\r\n' "$TOKEN" >"$dir/agent/Setup.ini"

  if [ "$trace" = 1 ]; then
    local_root -e "SET GLOBAL slow_query_log=0; SET GLOBAL general_log=0;
      TRUNCATE mysql.slow_log; TRUNCATE mysql.general_log;
      SET GLOBAL log_output='TABLE'; SET GLOBAL long_query_time=0;
      SET GLOBAL slow_query_log=1; SET GLOBAL general_log=1"
  fi
  local launcher=()
  [ "$use_strace" = 1 ] && launcher=(strace -c -f -o "$dir/strace.txt")
  local t0 pid
  t0=$(now)
  case "$kind" in
    linux|linux-tcp)
      cp "$build/src/app/Syncora" "$dir/agent/Syncora"
      if [ "$kind" = linux-tcp ]; then
        (cd "$dir/agent" && SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=offscreen \
          XDG_RUNTIME_DIR="$dir/agent" SYNCORA_DB_HOST=127.0.0.1 SYNCORA_DB_SOCKET= \
          exec "${launcher[@]}" ./Syncora) >"$dir/agent.log" 2>&1 &
      else
        (cd "$dir/agent" && SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=offscreen \
          XDG_RUNTIME_DIR="$dir/agent" exec "${launcher[@]}" ./Syncora) >"$dir/agent.log" 2>&1 &
      fi
      agent_pid=$!
      ;;
    windows)
      for item in "$(dirname "$program")"/*; do
        case "$item" in *.exe|*.EXE) continue ;; esac
        ln -sfn "$item" "$dir/agent/$(basename "$item")"
      done
      cp "$program" "$dir/agent/Syncora.exe"
      local win_dir
      win_dir="Z:$(printf '%s' "$dir/agent" | tr / '\\')"
      (cd "$dir/agent" && SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=windows \
        QT_PLUGIN_PATH="$win_dir" WINEPATH="$win_dir" \
        SYNCORA_DB_HOST=127.0.0.1 SYNCORA_DB_SOCKET= \
        exec "${launcher[@]}" "$wine" ./Syncora.exe) >"$dir/agent.log" 2>&1 &
      agent_pid=$!
      ;;
  esac

  # Poll every 0.2 s until everything is shipped and applied.
  local first="" done_at="" left applied t
  while :; do
    t=$(now)
    if awk -v a="$t" -v b="$t0" -v l="$LIMIT_S" 'BEGIN { exit !(a - b > l) }'; then break; fi
    kill -0 "$agent_pid" 2>/dev/null || break
    applied=$(cloud_sql "SELECT COALESCE(SUM(INSTRUCOES),0) FROM $STATE_DB.requisicoes_aplicadas" 2>/dev/null || echo 0)
    [ -z "$first" ] && [ "${applied:-0}" -gt 0 ] && first=$t
    if [ "${applied:-0}" -ge "$n" ]; then
      left=$(local_sql "SELECT (SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM requisicoesapi) + (SELECT COUNT(*) FROM detrequisicoesapi)")
      [ "$left" = 0 ] && { done_at=$t; break; }
    fi
    sleep 0.2
  done
  # The program itself ends first: strace keeps going while its tracee lives.
  if [ "$kind" = windows ]; then
    pid=$(wine_program_pid)
  elif [ "$use_strace" = 1 ]; then
    pid=$(pgrep -P "$agent_pid" | head -1 || true)
  else
    pid=""
  fi
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  stop_pid "$agent_pid"; agent_pid=""
  if [ "$kind" = windows ]; then "$wineserver_cmd" -w 2>/dev/null || true; fi
  if [ "$trace" = 1 ]; then
    local_root -e "SET GLOBAL slow_query_log=0; SET GLOBAL general_log=0"
    local_root -e "SELECT UNIX_TIMESTAMP(start_time), thread_id, TIME_TO_SEC(query_time), rows_examined,
        REPLACE(REPLACE(LEFT(CONVERT(sql_text USING utf8mb4), 120), '\t', ' '), '\n', ' ')
      FROM mysql.slow_log WHERE user_host LIKE '%norvik%' ORDER BY start_time" \
      >"$dir/slow.tsv"
    local_root -e "SELECT UNIX_TIMESTAMP(event_time), thread_id, command_type,
        REPLACE(REPLACE(LEFT(CONVERT(argument USING utf8mb4), 120), '\t', ' '), '\n', ' ')
      FROM mysql.general_log WHERE user_host LIKE '%norvik%' ORDER BY event_time" >"$dir/general.tsv"
    trace_off
  fi
  applied=$(cloud_sql "SELECT COALESCE(SUM(INSTRUCOES),0) FROM $STATE_DB.requisicoes_aplicadas" 2>/dev/null || echo 0)
  local reqs
  reqs=$(cloud_sql "SELECT COUNT(*) FROM $STATE_DB.requisicoes_aplicadas" 2>/dev/null || echo 0)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$n" "$t0" "${first:-}" "${done_at:-}" "$applied" "$reqs" \
    >>"$state/results.tsv"
  if [ -z "$done_at" ]; then
    echo "   $kind, $n: NOT DONE within $LIMIT_S s ($applied applied); see $dir" >&2
  else
    awk -v k="$kind" -v n="$n" -v t0="$t0" -v f="$first" -v d="$done_at" -v r="$reqs" 'BEGIN {
      printf "   %-9s %6d statements  %4d requisitions  first applied %5.1f s  all %6.1f s\n", k, n, r, f - t0, d - t0 }'
  fi
}

# Per-run figures from the statement log: connections opened, statements per
# requisition, and the phases of a shipping run (medians): packing (from the
# run's connection to the read of the requisition's statements), the request
# (from there to the first statement of the archive's connection: body, HTTPS
# exchange, the cloud applying it), the archive and the backlog count, the
# wait until the next run, and how long closing one connection and opening
# the next takes between the archive steps.
summarise_trace() {
  local dir=$1
  [ -f "$dir/general.tsv" ] || return 0
  awk -F'\t' '
    FNR == NR { if ($3 == "Connect") conns++; next }
    {
      sql = tolower($5); stmts++; server += $3
      if (sql ~ /^insert into requisicoesapi/) stored++
    }
    END {
      printf "     trace: %d connections, %d statements (%.0f ms on the server), %d requisitions", conns, stmts, server * 1000, stored
      if (stored > 0) printf "; per requisition %.1f connections, %.1f statements", conns / stored, stmts / stored
      printf "\n"
    }' "$dir/general.tsv" "$dir/slow.tsv"
  printf '     '
  awk 'BEGIN { FS = "\t" }
function median(a, c,   i, j, x, b) {
  for (i = 1; i <= c; i++) b[i] = a[i]
  for (i = 2; i <= c; i++) { x = b[i]; for (j = i - 1; j >= 1 && b[j] > x; j--) b[j + 1] = b[j]; b[j + 1] = x }
  return c == 0 ? 0 : (c % 2 ? b[(c + 1) / 2] : (b[c / 2] + b[c / 2 + 1]) / 2)
}
{
  t = $1 + 0; th = $2; q = $3 + 0; sql = tolower($5)
  if (!(th in first)) {
    first[th] = t
    # A fresh connection right after another connection'\''s statement, inside a run:
    # the client closed one connection and opened the next.
    if (inrun && prev_th != "" && prev_th != th && prev_sql ~ /^delete from (detrequisicoesapi|requisicoesapi) /) setup[++ns] = t - prev_end
  }
  if (sql ~ /^select cod,sqltext from sqllog/) {
    if (end_prev != "") idle[++ni] = first[th] - end_prev
    start = first[th]; inrun = 1
  }
  if (sql ~ /^select sqltext from detrequisicoesapi where/) { rb = t + q; pack[++np] = rb - start }
  if (sql ~ /^insert ignore into detrequisicoesapiam/) http[++nh] = first[th] - rb
  if (sql ~ /^select count\(\*\) n from detrequisicoesapi/ && inrun) {
    arch[++na] = t + q - (rb + http[nh]); total[++nt] = t + q - start; end_prev = t + q; inrun = 0
  }
  prev_th = th; prev_end = t + q; prev_sql = sql
}
END {
  printf "runs %d  median ms: pack %.1f  request %.1f  archive+count %.1f  run %.1f  idle to next run %.1f  connection close+open %.1f (%d seen)\n",
    nt, median(pack, np) * 1000, median(http, nh) * 1000, median(arch, na) * 1000, median(total, nt) * 1000, median(idle, ni) * 1000, median(setup, ns) * 1000, ns
}
' "$dir/slow.tsv"
}

: >"$state/results.tsv"
for n in "${size_list[@]}"; do
  say "backlog of $n statements"
  make_backlog "$n" "$state/backlog-$n.sql"
  for kind in "${program_list[@]}"; do
    run_one "$kind" "$n" "$state/backlog-$n.sql"
    [ "$trace" = 1 ] && summarise_trace "$state/run-$kind-$n"
  done
done
stop_pid "$cloud_pid"; cloud_pid=""

# One request as the agent makes it, against the same cloud: natively and, as
# the Windows program, under Wine (the kit's libcurl and OpenSSL beside it).
if [ "$probe" = 1 ]; then
  say "HTTPS request probe (median of 20)"
  kit=${SYNCORA_WIN_PREFIX:-/opt/syncora-win64}
  mkdir -p "$build/probe"
  gcc -O2 "$root/bench/wine-shipping/tls_probe.c" -lcurl -o "$build/probe/tls_probe"
  start_cloud "$state/probe-cloud.log"
  url="https://127.0.0.1:$API_PORT/v1/config/pegardados?token=$TOKEN&urlbanco=127.0.0.1"
  echo "   Linux:"
  "$build/probe/tls_probe" "$url" "$state/cloud-data/tls/ca.pem" 20 | sed 's/^/     /'
  if [ "$windows" = 1 ]; then
    x86_64-w64-mingw32-gcc-posix -O2 "$root/bench/wine-shipping/tls_probe.c" -I"$kit/include" \
      -L"$kit/lib" -lcurl -o "$build/probe/tls_probe.exe"
    for dll in "$kit"/bin/*.dll; do ln -sfn "$dll" "$build/probe/$(basename "$dll")"; done
    echo "   Windows, under Wine:"
    (cd "$build/probe" && "$wine" ./tls_probe.exe "$url" \
      "Z:$(printf '%s' "$state/cloud-data/tls/ca.pem" | tr / '\\')" 20) | sed 's/^/     /'
  fi
  stop_pid "$cloud_pid"; cloud_pid=""
fi

# 6. Table: per size, each program's time and rate; the ratio of every
# program to the Linux one (time Windows / time Linux).
say "summary (rate = N / time from the agent's start; shipping rate = from the first applied statement)"
awk -F'\t' '
  {
    k = $1; n = $2; key = k SUBSEP n
    if ($5 == "") { done[key] = 0 } else { done[key] = 1; total[key] = $5 - $3; ship[key] = $5 - $4; first[key] = $4 - $3 }
    reqs[key] = $7; order[++c] = key; kinds[k] = 1
  }
  END {
    printf "%-9s %7s %5s %9s %8s %9s %10s %12s %8s %8s\n", "program", "N", "reqs", "start s", "total s", "stmts/s", "ship s", "ship stm/s", "ms/req", "ratio"
    for (i = 1; i <= c; i++) {
      key = order[i]; split(key, p, SUBSEP)
      if (!done[key]) { printf "%-9s %7d  not done\n", p[1], p[2]; continue }
      base = p[2]
      lkey = "linux" SUBSEP base
      ratio = (lkey in total && done[lkey]) ? sprintf("%.2f", total[key] / total[lkey]) : "-"
      printf "%-9s %7d %5d %9.1f %8.1f %9.0f %10.1f %12.0f %8.0f %8s\n", p[1], p[2], reqs[key], first[key], total[key], p[2] / total[key], ship[key], p[2] / (ship[key] > 0 ? ship[key] : 1), ship[key] * 1000 / (reqs[key] > 1 ? reqs[key] - 1 : 1), ratio
    }
  }' "$state/results.tsv"
echo "ratio: total time of the program / total time of the Linux program (1.00 = as fast)"
echo "logs: $state/run-<program>-<N>/{agent.log,cloud.log,slow.tsv,general.tsv,strace.txt}"
echo "the MariaDB servers keep running: bash scripts/db.sh stop wship; bash scripts/db.sh stop wship-cloud"
