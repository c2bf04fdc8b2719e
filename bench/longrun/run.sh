#!/usr/bin/env bash
# Long run of the real agent with short intervals: the restaurant simulator
# writes statements into the local database, the agent ships them every 200 ms
# to the reference cloud service (after the full synchronisation that creates
# the cloud copy), and the agent's resident memory (VmRSS) and open
# descriptors (/proc/<pid>/fd) are sampled every few seconds.
#
#   bash bench/longrun/run.sh [--hours H] [--minutes M] [--interval S] [--rate R]
#                             [--windows [--program Syncora.exe]]
#
#   --hours, --minutes  length of the run (together; default 10 minutes)
#   --interval S        seconds between samples (default 5)
#   --rate R            simulator pieces of work per second (default 10)
#   --windows           run the Windows program under Wine instead (default
#                       build-win/Syncora/Syncora.exe, or --program PATH)
#
# Prints start, end and max of both figures and whether they stay flat, then
# what was captured, shipped and applied, and whether the cloud copy equals
# the local database. Exit status 0 only when the agent lived through the run,
# both figures stayed flat and nothing was left behind.
#
# Everything is private to this working tree: a Release build in
# build-longrun/ (LONGRUN_BUILD_DIR), MariaDB instances "longrun" and
# "longrun-cloud" (scripts/db.sh), state and logs in .run/longrun/.
#
# With --windows the agent is the Windows program under Wine (Xvfb when there
# is no display), in a Wine prefix of the benches' own, .run/wine-bench
# (BENCH_WINEPREFIX): not CI's .run/wine, where a test's Syncora.exe would
# meet this one's single-instance mutex. The cloud, the simulator and
# MariaDB stay Linux programs; the agent reaches MariaDB over TCP. What is
# sampled then (see bench/README.md, "Reliability under Wine"):
#   - VmRSS of the Wine process that runs Syncora.exe: Wine reports exactly
#     this as the process's working set (GetProcessMemoryInfo), and
#     RssAnon + VmSwap as its private bytes (PagefileUsage/PrivateUsage), both
#     read from /proc/<pid>/status; both are sampled;
#   - its Unix descriptors: the sockets, files and pipes it holds itself;
#   - the descriptors of the prefix's wineserver, which keeps a Unix
#     descriptor for each open file, socket and thread of every process in the
#     prefix. Windows handle counts themselves (events, mutexes, keys) live in
#     wineserver's memory, and nothing in Wine 8 shows them (its WMI has no
#     HandleCount, tasklist no handle column); a leak of files, sockets or
#     threads still shows up in these two counts.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

hours=0
minutes=0
interval=5
rate=10
windows=0
program=""
args=("$@")
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) hours=${2:?}; shift 2 ;;
    --minutes) minutes=${2:?}; shift 2 ;;
    --interval) interval=${2:?}; shift 2 ;;
    --rate) rate=${2:?}; shift 2 ;;
    --windows) windows=1; shift ;;
    --program) program=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
for v in "$hours" "$minutes" "$interval"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "whole numbers only: $v" >&2; exit 2; }
done
duration=$((hours * 3600 + minutes * 60))
[ "$duration" -gt 0 ] || duration=600
[ "$interval" -gt 0 ] || interval=5
if [ "$windows" = 1 ]; then
  program=$(readlink -f "${program:-$root/build-win/Syncora/Syncora.exe}")
  [ -f "$program" ] || { echo "no Windows program at $program (bash scripts/windows/build.sh)" >&2; exit 1; }
  # Wine's desktop needs a display: one Xvfb for the whole run.
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "${args[@]}"
  fi
elif [ -n "$program" ]; then
  echo "--program goes with --windows" >&2; exit 2
fi

API_PORT=${LONGRUN_API_PORT:-18543}
UPDATE_PORT=${LONGRUN_UPDATE_PORT:-18544}
DOWNLOAD_PORT=${LONGRUN_DOWNLOAD_PORT:-18180}
# A token is the client's only credential: 128 random bits at least.
TOKEN=LONGRUN-TOKEN-k7Qm2xV9pL4wR8tZ
BANCO=comanda_nuvem_longrun
STATE_DB=syncora_nuvem_longrun
BUSINESS_TABLES="produtos, mesas, pedidos, itenspedido, pagamentos"
build=${LONGRUN_BUILD_DIR:-$root/build-longrun}
state="$root/.run/longrun"

say() { printf '== %s\n' "$*"; }

# 1. Build (Release: the figures are those of the shipped program). The
# Windows program is taken as built; the cloud and the simulator are built
# here either way.
say "build ($build)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_TESTS=OFF \
    -DSYNCORA_BENCH=OFF -DSYNCORA_CLOUD=ON >/dev/null
fi
targets=(syncora-cloud comandex-sim)
[ "$windows" = 1 ] || targets+=(Syncora)
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null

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

# 2. Databases, from scratch: the agent starts with a full synchronisation.
say "MariaDB instances longrun and longrun-cloud"
bash scripts/db.sh start longrun >/dev/null
bash scripts/db.sh reset longrun >/dev/null
bash scripts/db.sh start longrun-cloud >/dev/null
local_env=$(bash scripts/db.sh env longrun)
local_sock=$(printf '%s\n' "$local_env" | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
cloud_sock=$(bash scripts/db.sh env longrun-cloud | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
local_sql() { mariadb --no-defaults --protocol=socket --socket="$local_sock" -uroot -N -B comanda -e "$1"; }
cloud_sql() { mariadb --no-defaults --protocol=socket --socket="$cloud_sock" -uroot -N -B -e "$1"; }
cloud_sql "DROP DATABASE IF EXISTS $BANCO; DROP DATABASE IF EXISTS $STATE_DB"
rm -rf "$state"
mkdir -p "$state/agent" "$state/cloud-data" "$state/Comandex"

cloud_pid=""
sim_pid=""
agent_pid=""
cleanup() {
  for pid in "$sim_pid" "$agent_pid" "$cloud_pid"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # The prefix's own wineserver and services (ours alone: the prefix is private).
  if [ "$windows" = 1 ]; then "$wineserver_cmd" -k 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 3. Cloud service: shipping every 200 ms, 50 statements per requisition.
say "syncora-cloud"
# The clients file holds the token: its owner's alone.
(umask 077 && : >"$state/clients.ini") && chmod 600 "$state/clients.ini"
printf '[%s]\nbanco=%s\ntempocriareq=200\ntempoenviaeq=200\ntempoconsultareq=200\npacote=50\n' \
  "$TOKEN" "$BANCO" >"$state/clients.ini"
"$build/cloud/syncora-cloud" --data "$state/cloud-data" --host 127.0.0.1 \
  --api-port "$API_PORT" --update-port "$UPDATE_PORT" --download-port "$DOWNLOAD_PORT" \
  --db-socket "$cloud_sock" --state-db "$STATE_DB" --clients "$state/clients.ini" \
  --log "$state/cloud.log" >"$state/cloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 1 100); do
  grep -q "CA file" "$state/cloud.out" 2>/dev/null && break
  kill -0 "$cloud_pid" 2>/dev/null || { echo "syncora-cloud did not start; see $state/cloud.log" >&2; exit 1; }
  sleep 0.1
done

# 4. The simulator and the agent.
printf 'IPSERVER=127.0.0.1\r\n' >"$state/Comandex/Setup.ini"
eval "$local_env"
export SYNCORA_HOST_SETUP="$state/Comandex/Setup.ini"
export SYNCORA_API_URL="https://127.0.0.1:$API_PORT/v1/"
export SYNCORA_SYNC_URL="https://127.0.0.1:$API_PORT/sync/"
export SYNCORA_UPDATE_URL="https://127.0.0.1:$UPDATE_PORT/v1/"
export SYNCORA_DOWNLOAD_URL="http://127.0.0.1:$DOWNLOAD_PORT/Arquivos/Update/syncora/"
export SYNCORA_CLOUD_DB_HOST=127.0.0.1
export SYNCORA_CA_FILE="$state/cloud-data/tls/ca.pem"

say "comandex-sim ($rate per second)"
"$build/cloud/comandex-sim" --rate "$rate" --seed 1 --quiet >"$state/sim.log" 2>&1 &
sim_pid=$!

printf '[APIREPLICADOR]\r\nTOKEN=%s\r\n' "$TOKEN" >"$state/agent/Setup.ini"
if [ "$windows" = 1 ]; then
  say "Syncora.exe under Wine, unattended ($((duration / 60)) min $((duration % 60)) s, a sample every ${interval} s)"
  # As installed: the program with its DLLs and Qt plugins beside it (links
  # to the built folder's). Under Wine it reaches MariaDB over TCP only.
  for item in "$(dirname "$program")"/*; do
    case "$item" in *.exe|*.EXE) continue ;; esac
    ln -sfn "$item" "$state/agent/$(basename "$item")"
  done
  cp "$program" "$state/agent/Syncora.exe"
  agent_dir_win="Z:$(printf '%s' "$state/agent" | tr / '\\')"
  (cd "$state/agent" && SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=windows \
    QT_PLUGIN_PATH="$agent_dir_win" WINEPATH="$agent_dir_win" \
    SYNCORA_DB_HOST=127.0.0.1 SYNCORA_DB_SOCKET= exec "$wine" ./Syncora.exe) \
    >"$state/agent.log" 2>&1 &
  agent_pid=$!
else
  say "Syncora, unattended ($((duration / 60)) min $((duration % 60)) s, a sample every ${interval} s)"
  cp "$build/src/app/Syncora" "$state/agent/Syncora"
  (cd "$state/agent" && SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=offscreen \
    XDG_RUNTIME_DIR="$state/agent" exec ./Syncora) >"$state/agent.log" 2>&1 &
  agent_pid=$!
fi

# The process to sample. Under Wine, the one whose command line Wine rewrote
# to the program's (the launcher's own process may hand over to it), and the
# prefix's wineserver (the one whose environment names this prefix).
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
prefix_wineserver_pid() {
  local p
  for p in $(pgrep -x 'wineserver64|wineserver' || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { echo "$p"; return; }
  done
}
sampled_pid=$agent_pid
server_pid=""
if [ "$windows" = 1 ]; then
  sampled_pid=""
  for _ in $(seq 1 300); do
    sampled_pid=$(wine_program_pid)
    [ -n "$sampled_pid" ] && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$sampled_pid" ] || { echo "Syncora.exe did not start under Wine; see $state/agent.log" >&2; exit 1; }
  server_pid=$(prefix_wineserver_pid)
  echo "   Wine process $sampled_pid (launcher $agent_pid), wineserver ${server_pid:-not found}"
fi

# 5. Samples: elapsed seconds, VmRSS (kB), open descriptors, threads; under
# Wine also the private bytes as Wine reports them (RssAnon + VmSwap, kB) and
# the wineserver's descriptors.
samples="$state/samples.csv"
if [ "$windows" = 1 ]; then
  echo "seconds,rss_kb,fds,threads,private_kb,server_fds" >"$samples"
else
  echo "seconds,rss_kb,fds,threads" >"$samples"
fi
started=$(date +%s)
alive=1
next_report=60
while :; do
  now=$(date +%s)
  elapsed=$((now - started))
  [ "$elapsed" -ge "$duration" ] && break
  if ! kill -0 "$sampled_pid" 2>/dev/null; then alive=0; break; fi
  status=$(cat "/proc/$sampled_pid/status" 2>/dev/null || true)
  rss=$(awk '/^VmRSS:/ { print $2 }' <<<"$status")
  threads=$(awk '/^Threads:/ { print $2 }' <<<"$status")
  fds=$(ls "/proc/$sampled_pid/fd" 2>/dev/null | wc -l)
  if [ "$windows" = 1 ]; then
    private=$(awk '/^RssAnon:|^VmSwap:/ { n += $2 } END { print n + 0 }' <<<"$status")
    server_fds=$(ls "/proc/$server_pid/fd" 2>/dev/null | wc -l)
    [ -n "$rss" ] && echo "$elapsed,$rss,$fds,$threads,$private,$server_fds" >>"$samples"
  else
    [ -n "$rss" ] && echo "$elapsed,$rss,$fds,$threads" >>"$samples"
  fi
  if [ "$elapsed" -ge "$next_report" ]; then
    if [ "$windows" = 1 ]; then
      printf '  %5d s  VmRSS %6d kB  private %6d kB  fds %3d  wineserver fds %3d  threads %3d\n' \
        "$elapsed" "$rss" "$private" "$fds" "$server_fds" "$threads"
    else
      printf '  %5d s  VmRSS %6d kB  fds %3d  threads %3d\n' "$elapsed" "$rss" "$fds" "$threads"
    fi
    next_report=$((next_report + 60))
  fi
  sleep "$interval"
done

# 6. Stop writing, let the agent ship what is pending, stop it.
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
pending=?
if [ "$alive" = 1 ]; then
  for _ in $(seq 1 60); do
    pending=$(local_sql "SELECT (SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM detrequisicoesapi)")
    [ "$pending" = 0 ] && break
    sleep 1
  done
  kill -0 "$sampled_pid" 2>/dev/null || alive=0
fi
[ "$sampled_pid" != "$agent_pid" ] && kill -TERM "$sampled_pid" 2>/dev/null || true
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

# 7. Figures. The first tenth of the run (at least a minute, at most half of
# a run shorter than two minutes) is the warm-up: start-up, the full
# synchronisation, the first shipping runs. Start and end are the medians of
# the first and last tenth of the samples after it, so one sample taken in
# the middle of a run does not decide.
say "summary"
warm=$(( duration / 10 > 60 ? duration / 10 : 60 ))
[ "$warm" -gt $(( duration / 2 )) ] && [ "$duration" -lt 120 ] && warm=$(( duration / 2 ))
awk -F, -v warm="$warm" '
  # Columns judged: memory in kB (flat when the end is at most 5 %, at least
  # 2 MB, above the start) and counts (flat when at most 2 above).
  NR == 1 {
    for (c = 2; c <= NF; c++) {
      if ($c == "rss_kb") { col[++k] = c; label[k] = "VmRSS kB"; memory[k] = 1 }
      if ($c == "private_kb") { col[++k] = c; label[k] = "private kB (RssAnon+VmSwap)"; memory[k] = 1 }
      if ($c == "fds") { col[++k] = c; label[k] = "open fds" }
      if ($c == "server_fds") { col[++k] = c; label[k] = "wineserver fds" }
    }
    next
  }
  { for (j = 1; j <= k; j++) if ($col[j] > all_max[j]) all_max[j] = $col[j] }
  $1 >= warm { n++; t[n] = $1; for (j = 1; j <= k; j++) v[j, n] = $col[j] }
  function median(j, from, to,   i, a, b, x, c) {
    c = 0
    for (i = from; i <= to; i++) a[++c] = v[j, i]
    for (i = 2; i <= c; i++) { x = a[i]; for (b = i - 1; b >= 1 && a[b] > x; b--) a[b + 1] = a[b]; a[b + 1] = x }
    return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  END {
    if (n < 2) { print "too few samples after the warm-up"; exit 1 }
    tenth = int(n / 10); if (tenth < 1) tenth = 1
    printf "samples: %d (%d after a warm-up of %d s)\n", NR - 1, n, warm
    all_flat = 1
    for (j = 1; j <= k; j++) {
      s = median(j, 1, tenth); e = median(j, n - tenth + 1, n)
      mx = 0
      for (i = 1; i <= n; i++) if (v[j, i] > mx) mx = v[j, i]
      if (memory[j]) {
        flat = (e - s) <= (s * 0.05 > 2048 ? s * 0.05 : 2048)
        # Least-squares slope after the warm-up, in kB per hour.
        sx = sy = sxx = sxy = 0
        for (i = 1; i <= n; i++) { sx += t[i]; sy += v[j, i]; sxx += t[i] * t[i]; sxy += t[i] * v[j, i] }
        slope = sprintf("  slope %+.0f kB/h", (n * sxy - sx * sy) / (n * sxx - sx * sx) * 3600)
      } else {
        flat = (e - s) <= 2
        slope = ""
      }
      printf "%s: start %d  end %d  max %d (max during warm-up included: %d)%s  %s\n", label[j], s, e, mx, all_max[j], slope, flat ? "FLAT" : "GROWING"
      all_flat = all_flat && flat
    }
    exit !all_flat
  }' "$samples" && flat=1 || flat=0

captured=$(local_sql "SELECT (SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM sqllogam)")
shipped=$(local_sql "SELECT COUNT(*) FROM detrequisicoesapiam")
requisitions=$(local_sql "SELECT COUNT(*) FROM requisicoesapiam")
pending=$(local_sql "SELECT (SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM detrequisicoesapi)")
applied=$(cloud_sql "SELECT COALESCE(SUM(INSTRUCOES),0) FROM $STATE_DB.requisicoes_aplicadas" 2>/dev/null || echo "?")
checksums() {
  if [ "$1" = local ]; then local_sql "CHECKSUM TABLE $BUSINESS_TABLES EXTENDED" 2>/dev/null
  else cloud_sql "USE $BANCO; CHECKSUM TABLE $BUSINESS_TABLES EXTENDED" 2>/dev/null; fi |
    awk '{ sub(/^[^.]*\./, "", $1); print $1 "=" $2 }'
}
local_sums=$(checksums local || true)
cloud_sums=$(checksums cloud || true)
same=NO
[ -n "$cloud_sums" ] && [ "$local_sums" = "$cloud_sums" ] && same=YES
echo "agent alive for the whole run: $([ "$alive" = 1 ] && echo YES || echo NO)"
echo "statements captured: $captured  shipped in accepted requisitions: $shipped ($requisitions requisitions)  still pending: $pending"
echo "statements applied in the cloud since the full synchronisation: $applied"
echo "cloud copy equals local: $same"
echo "samples: $samples; logs: $state/{agent.log,cloud.log,sim.log}"
echo "the MariaDB servers keep running: bash scripts/db.sh stop longrun; bash scripts/db.sh stop longrun-cloud"
[ "$alive" = 1 ] && [ "$flat" = 1 ] && [ "$pending" = 0 ] && [ "$same" = YES ]
