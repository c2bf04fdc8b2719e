#!/usr/bin/env bash
# The whole system on one machine: a restaurant simulator writes to the local
# Comandex database, the Syncora agent ships the captured statements to the
# reference cloud service, which applies them to the cloud copy.
#
#   bash scripts/demo.sh        run until Ctrl-C, then print a summary
#
# Pieces, all private to this working tree (state under .run/demo/):
#   local MariaDB "demo"  (scripts/db.sh start demo)   database comanda
#   cloud MariaDB "cloud" (scripts/db.sh start cloud)  database comanda_nuvem_demo
#   nginx (front server)  https://127.0.0.1:$DEMO_API_PORT/v1/ and /sync/, update on
#                         $DEMO_UPDATE_PORT, download folder on http $DEMO_DOWNLOAD_PORT
#                         (scripts/cloud-front.sh, its files under .run/demo/front/)
#   syncora-cloud         behind it, plain HTTP on loopback ports it chooses
#   comandex-sim          $DEMO_RATE pieces of work per second
#   Syncora (the agent)   build/src/app/Syncora, a window when there is a display,
#                         otherwise unattended with its lines on this terminal
#
# Each run starts from a fresh local database and no cloud copy, so the agent
# begins with a full synchronisation; DEMO_KEEP=1 keeps both from the last run.
#
# Once the agent's check of the cloud copy has found it equal, the demo changes
# one row and deletes another in the cloud copy by hand, while the simulator
# keeps writing, and follows the agent as it shows the drift and repairs it
# (the summary tells when); DEMO_DRIFT=0 leaves the copy alone.
#
# The agent runs from a copy under .run/demo/agent/. The reference cloud serves
# signed releases made with a demo key (.run/demo/release-keys/, never a real
# release key), which the demo build accepts through SYNCORA_RELEASE_KEYS. By
# default that is the running version itself, served but not announced;
# DEMO_UPDATE=1 builds a newer release with scripts/release.sh (a Release build
# of the agent, a few minutes the first time), and the agent installs it about
# ten seconds after its start.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

API_PORT=${DEMO_API_PORT:-18443}
UPDATE_PORT=${DEMO_UPDATE_PORT:-18444}
DOWNLOAD_PORT=${DEMO_DOWNLOAD_PORT:-18080}
RATE=${DEMO_RATE:-2}
DRAIN_SECONDS=${DEMO_DRAIN_SECONDS:-60}
# A token is the client's only credential: 128 random bits at least.
TOKEN=DEMO-TOKEN-k7Qm2xV9pL4wR8tZ
BANCO=comanda_nuvem_demo
STATE_DB=syncora_nuvem
BUSINESS_TABLES="produtos, mesas, pedidos, itenspedido, pagamentos"

build=${SYNCORA_BUILD_DIR:-build}
state="$root/.run/demo"
built_agent="$root/$build/src/app/Syncora"
agent="$state/agent/Syncora"

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

# 1. Dependencies and build.
say "dependencies"
bash scripts/install-deps.sh
say "build ($build/)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
# A demo without the agent shows nothing worth seeing: a build error ends the
# run command here, with the compiler's message above.
if ! cmake --build "$build" --parallel "$(nproc)" --target syncora-cloud comandex-sim Syncora syncora-sign; then
  echo "error: the build failed (see above); nothing was started" >&2
  exit 1
fi

# 2. Databases.
say "local MariaDB (demo) and cloud MariaDB (cloud)"
bash scripts/db.sh start demo
bash scripts/db.sh start cloud
local_env=$(bash scripts/db.sh env demo)
cloud_sock=$(bash scripts/db.sh env cloud | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
local_sock=$(printf '%s\n' "$local_env" | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
local_sql() { mariadb --no-defaults --protocol=socket --socket="$local_sock" -uroot -N -B comanda -e "$1"; }
cloud_sql() { mariadb --no-defaults --protocol=socket --socket="$cloud_sock" -uroot -N -B -e "$1"; }
if [ "${DEMO_KEEP:-0}" != 1 ]; then
  bash scripts/db.sh reset demo
  cloud_sql "DROP DATABASE IF EXISTS $BANCO; DROP DATABASE IF EXISTS $STATE_DB"
  rm -rf "$state/cloud-data/uploads" "$state/cloud-data/restores"
fi
mkdir -p "$state/Comandex" "$state/cloud-data"

# Releases, signed with the demo key.
say "signed releases (demo key in $state/release-keys)"
rm -rf "$state/cloud-data/releases" "$state/agent"
mkdir -p "$state/agent" "$state/cloud-data/releases"
cp "$built_agent" "$agent"
if [ ! -f "$state/release-keys/release.key" ]; then
  "$build/cloud/syncora-sign" keygen "$state/release-keys" >/dev/null
fi
running_release="$state/cloud-data/releases/2023.06.01"
mkdir -p "$running_release"
(cd "$state/agent" && zip -q -X "$running_release/Syncora.zip" Syncora)
"$build/cloud/syncora-sign" sign "$state/release-keys/release.key" 2023.06.01 \
  "$running_release/Syncora.zip" >/dev/null
if [ "${DEMO_UPDATE:-0}" = 1 ]; then
  # The demo key stands in for the reviewed list of release keys.
  echo "$(cat "$state/release-keys/release.pub") demo key" >"$state/release-keys/trusted-keys.txt"
  bash scripts/release.sh --version "$(date +%Y.%m.%d)" --data "$state/cloud-data" \
    --keys "$state/release-keys" --trusted "$state/release-keys/trusted-keys.txt" \
    --build "$state/release-build"
fi
ls "$state/cloud-data/releases"

# 3. Cloud service.
say "syncora-cloud"
# The clients file holds the token: its owner's alone.
(umask 077 && : >"$state/clients.ini") && chmod 600 "$state/clients.ini"
cat >"$state/clients.ini" <<EOF
[$TOKEN]
banco=$BANCO
tempocriareq=3000
tempoenviaeq=3000
tempoconsultareq=3000
pacote=100
EOF
pids=()
"$build/cloud/syncora-cloud" --data "$state/cloud-data" --host 127.0.0.1 --front 127.0.0.1 \
  --api-port 0 --update-port 0 --download-port 0 \
  --db-socket "$cloud_sock" --state-db "$STATE_DB" --clients "$state/clients.ini" \
  --log "$state/cloud.log" >"$state/cloud.out" 2>/dev/null &
cloud_pid=$!
for _ in $(seq 1 100); do
  grep -q "CA file" "$state/cloud.out" 2>/dev/null && break
  kill -0 "$cloud_pid" 2>/dev/null || { echo "syncora-cloud did not start; see $state/cloud.log" >&2; tail -5 "$state/cloud.log" >&2; exit 1; }
  sleep 0.1
done
cat "$state/cloud.out"

summary_done=0
sim_pid=""
agent_pid=""
drift_pid=""

count_local() { local_sql "SELECT ($1)" 2>/dev/null || echo "?"; }
checksums() { # $1: local|cloud
  if [ "$1" = local ]; then local_sql "CHECKSUM TABLE $BUSINESS_TABLES EXTENDED" 2>/dev/null
  else cloud_sql "USE $BANCO; CHECKSUM TABLE $BUSINESS_TABLES EXTENDED" 2>/dev/null; fi |
    awk '{ sub(/^[^.]*\./, "", $1); print $1 "=" $2 }'
}

# The agent's verdicts on the cloud copy, oldest first: its unattended lines,
# or with a window its log on disk (where a verdict is written when it
# changes).
verdicts() {
  if [ -n "${DISPLAY:-}" ]; then cat "$(dirname "$agent")"/Log/*.log 2>/dev/null
  else grep -a "^lbConferencia" "$state/agent.log" 2>/dev/null; fi |
    grep -a "Cópia na nuvem conferida" |
    sed -e 's/^.*\(Cópia na nuvem conferida\)/\1/' -e 's| - [0-9/]* - [0-9:]*$||' || true
}

# What the agent said of the cloud copy, oldest first: its verdicts and the
# drift it found ("Cópia na nuvem difere do banco local: <tables>").
copy_events() {
  if [ -n "${DISPLAY:-}" ]; then cat "$(dirname "$agent")"/Log/*.log 2>/dev/null
  else grep -a -E "^(lbConferencia|memoLog)"$'\t' "$state/agent.log" 2>/dev/null; fi |
    grep -a -E "Cópia na nuvem (conferida|difere)" |
    sed -e 's/^.*\(Cópia na nuvem\)/\1/' -e 's| - [0-9/]* - [0-9:]*$||' || true
}

# Drift made by hand in the cloud copy, and the agent's answer to it. Runs in
# the background; what it saw goes to drift.txt for the summary.
drift_by_hand() {
  local note="$state/drift.txt" seen=0 found="" t0
  : >"$note"
  # The first event after line $seen matching $1, within $2 seconds: its
  # text in $found, its line in $seen.
  wait_for() {
    local n
    for _ in $(seq 1 "$2"); do
      n=$(copy_events | tail -n +"$((seen + 1))" | grep -n -m1 -- "$1" | cut -d: -f1 || true)
      if [ -n "$n" ]; then seen=$((seen + n)); found=$(copy_events | sed -n "${seen}p"); return 0; fi
      sleep 1
    done
    return 1
  }
  wait_for "tabelas iguais" 600 || { echo "drift by hand: no clean pass to start from" >>"$note"; return; }
  seen=$(copy_events | wc -l)
  local changed deleted
  changed=$(cloud_sql "SELECT MIN(CODIGO) FROM $BANCO.produtos")
  deleted=$(cloud_sql "SELECT MAX(CODIGO) FROM $BANCO.produtos")
  cloud_sql "UPDATE $BANCO.produtos SET DESCRICAO = CONCAT('alterado à mão ', DESCRICAO) WHERE CODIGO = $changed;
             DELETE FROM $BANCO.produtos WHERE CODIGO = $deleted"
  t0=$(date +%s)
  echo "drift by hand at $(date +%T): produtos $changed changed and produtos $deleted deleted in the cloud copy" | tee -a "$note"
  if wait_for "difere do banco local" 600; then
    echo "  shown by the agent after $(($(date +%s) - t0)) s: $found" | tee -a "$note"
  else
    echo "  not shown by the agent within 600 s" | tee -a "$note"; return
  fi
  if wait_for "tabelas iguais" 600; then
    echo "  repaired, and checked equal after $(($(date +%s) - t0)) s: $found" | tee -a "$note"
  else
    echo "  not repaired within 600 s" | tee -a "$note"
  fi
}

finish() {
  [ $summary_done = 1 ] && return
  summary_done=1
  trap - INT TERM
  echo
  say "stopping"
  [ -n "$drift_pid" ] && kill "$drift_pid" 2>/dev/null || true
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    # Let the agent ship what is still pending before it stops.
    echo "waiting up to ${DRAIN_SECONDS}s for the agent to ship the pending statements..."
    for _ in $(seq 1 "$DRAIN_SECONDS"); do
      pending=$(count_local "SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM detrequisicoesapi")
      [ "$pending" = 0 ] && break
      sleep 1
    done
    kill -TERM "$agent_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi

  captured=$(count_local "SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM sqllogam")
  pending=$(count_local "SELECT COUNT(*) FROM sqllog) + (SELECT COUNT(*) FROM detrequisicoesapi")
  # Accepted requisitions' statements are archived here (a full
  # synchronisation also archives the unsent ones it supersedes).
  shipped=$(count_local "SELECT COUNT(*) FROM detrequisicoesapiam")
  applied=$(cloud_sql "SELECT COALESCE(SUM(INSTRUCOES),0) FROM $STATE_DB.requisicoes_aplicadas" 2>/dev/null || echo 0)
  local_sums=$(checksums local || true)
  cloud_sums=$(checksums cloud || true)
  own=$(count_local "SELECT COUNT(*) FROM sqllog WHERE SQLTEXT LIKE 'REPLACE INTO syncora\\_check %') + (SELECT COUNT(*) FROM sqllogam WHERE SQLTEXT LIKE 'REPLACE INTO syncora\\_check %'")
  # The agent's own verdict: its last pass; and how many passes found a
  # difference (with a window only changes of the verdict are logged).
  verdict=$(verdicts | tail -1)
  passes=$(verdicts | wc -l)
  differing=$(verdicts | grep -c "difere" || true)
  drifts=$(copy_events | grep -c "difere do banco local" || true)

  say "summary"
  in_backup="?"
  if [[ "$captured" =~ ^[0-9]+$ && "$shipped" =~ ^[0-9]+$ && "$pending" =~ ^[0-9]+$ ]]; then
    in_backup=$((captured - shipped - pending))
  fi
  echo "statements captured in sqllog:           $captured"
  echo "  of them the agent's checks of the copy:  $own"
  echo "  carried by a full synchronisation:     $in_backup"
  echo "  shipped (accepted by the cloud):       $shipped"
  echo "  still pending locally:                 $pending"
  echo "statements applied in the cloud since the last full synchronisation: $applied"
  echo "business tables, local:  $(echo $local_sums)"
  if [ -z "$cloud_sums" ]; then
    echo "business tables, cloud:  (no cloud copy yet)"
    echo "cloud copy equals local: NO (the cloud database does not exist)"
  else
    echo "business tables, cloud:  $(echo $cloud_sums)"
    if [ "$local_sums" = "$cloud_sums" ]; then echo "cloud copy equals local: YES"
    else echo "cloud copy equals local: NO"; fi
  fi
  echo "the agent's own verdict:  ${verdict:-(no pass of its check completed yet)}"
  echo "  verdicts seen: $passes, of them differing: $differing; drift found: $drifts time(s)"
  if [ -s "$state/drift.txt" ]; then cat "$state/drift.txt"; fi

  bash scripts/cloud-front.sh stop "$state/front"
  kill -TERM "$cloud_pid" 2>/dev/null || true
  wait "$cloud_pid" 2>/dev/null || true
  echo "logs: $state/{cloud.log,sim.log,agent.log,agent.err,front/error.log,front/access.log}"
  echo "the MariaDB servers keep running: bash scripts/db.sh stop demo; bash scripts/db.sh stop cloud"
}
trap 'finish; exit 0' INT TERM
trap finish EXIT

# The front server: TLS, bounds, whole requests passed on to the service.
say "front server (nginx)"
upstream() { sed -n "s#^  $1: *https\{0,1\}://[^:]*:\([0-9]*\)/.*#\1#p" "$state/cloud.out"; }
bash scripts/cloud-front.sh start "$state/front" \
  --api "$API_PORT:$(upstream replication)" --update "$UPDATE_PORT:$(upstream update)" \
  --download "$DOWNLOAD_PORT:$(upstream download)" \
  --cert "$state/cloud-data/tls/server.pem" --key "$state/cloud-data/tls/server.key" ||
  { echo "the front server did not start; see $state/front/error.log" >&2; exit 1; }

# 4. Files the agent reads: Comandex's setup file and its own Setup.ini.
printf 'IPSERVER=127.0.0.1\r\n' >"$state/Comandex/Setup.ini"
export SYNCORA_HOST_SETUP="$state/Comandex/Setup.ini"
eval "$local_env"
export SYNCORA_API_URL="https://127.0.0.1:$API_PORT/v1/"
export SYNCORA_SYNC_URL="https://127.0.0.1:$API_PORT/sync/"
export SYNCORA_UPDATE_URL="https://127.0.0.1:$UPDATE_PORT/v1/"
export SYNCORA_DOWNLOAD_URL="http://127.0.0.1:$DOWNLOAD_PORT/Arquivos/Update/syncora/"
export SYNCORA_CLOUD_DB_HOST=127.0.0.1
export SYNCORA_CA_FILE="$state/cloud-data/tls/ca.pem"
# The agent checks its cloud copy a chunk every half second: a pass over the
# demo database takes seconds.
export SYNCORA_CHECK_CHUNKS_PER_MINUTE="${CHECK_RATE:-120}"
SYNCORA_RELEASE_KEYS=$(cat "$state/release-keys/release.pub")
export SYNCORA_RELEASE_KEYS

# 5. Simulator.
say "comandex-sim ($RATE per second)"
"$build/cloud/comandex-sim" --rate "$RATE" --seed "$RANDOM" >"$state/sim.log" 2>&1 &
sim_pid=$!

# 6. The agent. ---------------------------------------------------------------
# Ctrl-C reaches every process of the terminal's group, and a subshell does
# not keep the ignore that bash gives background jobs: the agent (and the tee
# that carries its lines, whose end would break the agent's output) must
# outlive it, so that it can ship what is pending before the summary; the
# summary stops it itself.
printf '[APIREPLICADOR]\r\nTOKEN=%s\r\n' "$TOKEN" >"$(dirname "$agent")/Setup.ini"
if [ -n "${DISPLAY:-}" ]; then
  say "Syncora (window on $DISPLAY)"
  (trap '' INT && cd "$(dirname "$agent")" && exec "$agent") >"$state/agent.log" 2>"$state/agent.err" &
else
  # Standard output carries only surface lines; Qt's own messages go to
  # standard error, kept in agent.err.
  say "Syncora (no display: unattended, its lines follow)"
  (trap '' INT && cd "$(dirname "$agent")" &&
    SYNCORA_UNATTENDED=yes QT_QPA_PLATFORM=offscreen exec "$agent") \
    > >(trap '' INT && exec tee "$state/agent.log") 2>"$state/agent.err" &
fi
agent_pid=$!
# ----------------------------------------------------------------------------

if [ "${DEMO_DRIFT:-1}" = 1 ]; then
  rm -f "$state/drift.txt"
  (trap '' INT && drift_by_hand) &
  drift_pid=$!
fi

echo "running; Ctrl-C ends the demo and prints the summary"
while kill -0 "$cloud_pid" 2>/dev/null; do
  if [ -n "$agent_pid" ] && ! kill -0 "$agent_pid" 2>/dev/null; then
    # An installed update ends the agent after starting the new version
    # with "UPDATE"; the summary then stops that one.
    updated=$(pgrep -n -f -x -- "$agent UPDATE" || true)
    if [ -n "$updated" ]; then
      echo "the agent updated itself: $(ls "$state/cloud-data/releases" | tail -1) runs as $updated"
      agent_pid=$updated
    else
      agent_pid=""
    fi
  fi
  if [ -n "$sim_pid" ] && ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "comandex-sim stopped: $(tail -1 "$state/sim.log")"
    sim_pid=""
  fi
  sleep 1
done
echo "syncora-cloud stopped; see $state/cloud.log" >&2
exit 1
