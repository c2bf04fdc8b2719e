#!/usr/bin/env bash
# Long run of the real agent with short intervals: the restaurant simulator
# writes statements into the local database, the agent ships them every 200 ms
# to the reference cloud service (after the full synchronisation that creates
# the cloud copy), and the agent's resident memory (VmRSS) and open
# descriptors (/proc/<pid>/fd) are sampled every few seconds.
#
#   bash bench/longrun/run.sh [--hours H] [--minutes M] [--interval S] [--rate R]
#
#   --hours, --minutes  length of the run (together; default 10 minutes)
#   --interval S        seconds between samples (default 5)
#   --rate R            simulator pieces of work per second (default 10)
#
# Prints start, end and max of both figures and whether they stay flat, then
# what was captured, shipped and applied, and whether the cloud copy equals
# the local database. Exit status 0 only when the agent lived through the run,
# both figures stayed flat and nothing was left behind.
#
# Everything is private to this working tree: a Release build in
# build-longrun/ (LONGRUN_BUILD_DIR), MariaDB instances "longrun" and
# "longrun-cloud" (scripts/db.sh), state and logs in .run/longrun/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

hours=0
minutes=0
interval=5
rate=10
usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) hours=${2:?}; shift 2 ;;
    --minutes) minutes=${2:?}; shift 2 ;;
    --interval) interval=${2:?}; shift 2 ;;
    --rate) rate=${2:?}; shift 2 ;;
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

API_PORT=${LONGRUN_API_PORT:-18543}
UPDATE_PORT=${LONGRUN_UPDATE_PORT:-18544}
DOWNLOAD_PORT=${LONGRUN_DOWNLOAD_PORT:-18180}
TOKEN=LONGRUN-TOKEN
BANCO=comanda_nuvem_longrun
STATE_DB=syncora_nuvem_longrun
BUSINESS_TABLES="produtos, mesas, pedidos, itenspedido, pagamentos"
build=${LONGRUN_BUILD_DIR:-$root/build-longrun}
state="$root/.run/longrun"

say() { printf '== %s\n' "$*"; }

# 1. Build (Release: the figures are those of the shipped program).
say "build ($build)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSYNCORA_TESTS=OFF \
    -DSYNCORA_BENCH=OFF -DSYNCORA_CLOUD=ON >/dev/null
fi
cmake --build "$build" -j2 --target Syncora syncora-cloud comandex-sim >/dev/null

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
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 3. Cloud service: shipping every 200 ms, 50 statements per requisition.
say "syncora-cloud"
"$build/cloud/syncora-cloud" --data "$state/cloud-data" --host 127.0.0.1 \
  --api-port "$API_PORT" --update-port "$UPDATE_PORT" --download-port "$DOWNLOAD_PORT" \
  --db-socket "$cloud_sock" --state-db "$STATE_DB" \
  --client "$TOKEN=$BANCO,tempocriareq=200,tempoenviaeq=200,tempoconsultareq=200,pacote=50" \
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

say "Syncora, unattended ($((duration / 60)) min $((duration % 60)) s, a sample every ${interval} s)"
cp "$build/src/app/Syncora" "$state/agent/Syncora"
printf '[APIREPLICADOR]\r\nTOKEN=%s\r\n' "$TOKEN" >"$state/agent/Setup.ini"
(cd "$state/agent" && SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=offscreen \
  XDG_RUNTIME_DIR="$state/agent" exec ./Syncora) >"$state/agent.log" 2>&1 &
agent_pid=$!

# 5. Samples: elapsed seconds, VmRSS (kB), open descriptors, threads.
samples="$state/samples.csv"
echo "seconds,rss_kb,fds,threads" >"$samples"
started=$(date +%s)
alive=1
next_report=60
while :; do
  now=$(date +%s)
  elapsed=$((now - started))
  [ "$elapsed" -ge "$duration" ] && break
  if ! kill -0 "$agent_pid" 2>/dev/null; then alive=0; break; fi
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status" 2>/dev/null || echo "")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$agent_pid/status" 2>/dev/null || echo "")
  fds=$(ls "/proc/$agent_pid/fd" 2>/dev/null | wc -l)
  [ -n "$rss" ] && echo "$elapsed,$rss,$fds,$threads" >>"$samples"
  if [ "$elapsed" -ge "$next_report" ]; then
    printf '  %5d s  VmRSS %6d kB  fds %3d  threads %3d\n' "$elapsed" "$rss" "$fds" "$threads"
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
  kill -0 "$agent_pid" 2>/dev/null || alive=0
fi
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

# 7. Figures. The first tenth of the run (at least a minute) is the warm-up:
# start-up, the full synchronisation, the first shipping runs. Start and end
# are the medians of the first and last tenth of the samples after it, so one
# sample taken in the middle of a run does not decide.
say "summary"
awk -F, -v warm=$(( duration / 10 > 60 ? duration / 10 : 60 )) '
  NR == 1 { next }
  { all_rss_max = $2 > all_rss_max ? $2 : all_rss_max; all_fd_max = $3 > all_fd_max ? $3 : all_fd_max }
  $1 >= warm { n++; t[n] = $1; r[n] = $2; f[n] = $3 }
  function median(a, from, to,   i, j, k, v, c) {
    c = 0
    for (i = from; i <= to; i++) v[++c] = a[i]
    for (i = 2; i <= c; i++) { k = v[i]; for (j = i - 1; j >= 1 && v[j] > k; j--) v[j + 1] = v[j]; v[j + 1] = k }
    return c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
  }
  END {
    if (n < 2) { print "too few samples after the warm-up"; exit 1 }
    tenth = int(n / 10); if (tenth < 1) tenth = 1
    rs = median(r, 1, tenth); re = median(r, n - tenth + 1, n)
    fs = median(f, 1, tenth); fe = median(f, n - tenth + 1, n)
    rmax = 0; fmax = 0
    for (i = 1; i <= n; i++) { if (r[i] > rmax) rmax = r[i]; if (f[i] > fmax) fmax = f[i] }
    # Least-squares slope of VmRSS after the warm-up, in kB per hour.
    for (i = 1; i <= n; i++) { sx += t[i]; sy += r[i]; sxx += t[i] * t[i]; sxy += t[i] * r[i] }
    slope = (n * sxy - sx * sy) / (n * sxx - sx * sx) * 3600
    rflat = (re - rs) <= (rs * 0.05 > 2048 ? rs * 0.05 : 2048)
    fflat = (fe - fs) <= 2
    printf "samples: %d (%d after a warm-up of %d s)\n", NR - 1, n, warm
    printf "VmRSS kB: start %d  end %d  max %d (max during warm-up included: %d)  slope %+.0f kB/h  %s\n", rs, re, rmax, all_rss_max, slope, rflat ? "FLAT" : "GROWING"
    printf "open fds: start %d  end %d  max %d (max during warm-up included: %d)  %s\n", fs, fe, fmax, all_fd_max, fflat ? "FLAT" : "GROWING"
    exit !(rflat && fflat)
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
