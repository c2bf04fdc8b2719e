#!/usr/bin/env bash
# The front server's cost and what the service applies behind it.
#
#   bash bench/front/run.sh [build folder]     (default: build)
#
# 1. Latency: ROUNDS requisitions of one INSERT, one after another, each on a
#    new TLS connection as the agent sends them, straight to syncora-cloud
#    (its own HTTPS) and through nginx to a second syncora-cloud started with
#    --front; medians of curl's time_total.
# 2. Throughput through the front: 1, 10 and 100 tenants, each with its own
#    copy database and its own loopback address (127.0.1.N, as restaurants
#    behind their own lines), shipping requisitions of STATEMENTS inserts one
#    after another for SECONDS; requisitions applied per second.
# A private MariaDB instance "bench-front" (scripts/db.sh) holds the copies;
# everything else lives under .run/bench-front/ and stops at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${1:-build}
ROUNDS=${ROUNDS:-60}
SECONDS_EACH=${SECONDS_EACH:-10}
STATEMENTS=${STATEMENTS:-10}
TENANTS_MAX=100
state="$root/.run/bench-front"
rm -rf "$state"
mkdir -p "$state"

bash scripts/db.sh start bench-front >/dev/null
sock=$(bash scripts/db.sh env bench-front | sed -n 's/^export SYNCORA_DB_SOCKET=//p')
sql() { mariadb --no-defaults --protocol=socket --socket="$sock" -uroot -N -B -e "$1"; }

clients="$state/clients.ini"
: >"$clients"
for i in $(seq 1 "$TENANTS_MAX"); do
  printf '[BENCH-%d-tenant-k4Qw8Zr2Lp6Vn0Xs]\nbanco=bench_front_%d\n' "$i" "$i" >>"$clients"
  sql "DROP DATABASE IF EXISTS bench_front_$i; CREATE DATABASE bench_front_$i;
       CREATE TABLE bench_front_$i.t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40))"
done
printf '[BENCH-DIRECT-k4Qw8Zr2Lp6Vn0Xs]\nbanco=bench_front_direct\n' >"$state/direct.ini"
sql "DROP DATABASE IF EXISTS bench_front_direct; CREATE DATABASE bench_front_direct;
     CREATE TABLE bench_front_direct.t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40))"
# The service reads tokens only from files of its user alone.
chmod 600 "$clients" "$state/direct.ini"

pids=()
cleanup() {
  bash scripts/cloud-front.sh stop "$state/front" || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

start_cloud() { # $1: name, then options
  local name=$1
  shift
  "$build/cloud/syncora-cloud" --data "$state/$name" --db-socket "$sock" \
    --state-db "bench_front_estado_$name" --api-port 0 --update-port 0 --download-port 0 \
    --log "$state/$name.log" "$@" >"$state/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    grep -q "clients:" "$state/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "syncora-cloud ($name) did not start" >&2
  cat "$state/$name.out" >&2
  exit 1
}
port_of() { sed -n "s#^  $2: *https\\{0,1\\}://[^:]*:\\([0-9]*\\)/.*#\\1#p" "$state/$1.out"; }

start_cloud direct --clients "$state/direct.ini"
# The service's TLS identity is shared: the front serves the same one.
start_cloud fronted --clients "$clients" --front 127.0.0.1 --cert "$state/direct/tls/server.pem" \
  --key "$state/direct/tls/server.key" --ca "$state/direct/tls/ca.pem"
front_port=${FRONT_PORT:-28943}
bash scripts/cloud-front.sh start "$state/front" --api "$front_port:$(port_of fronted replication)" \
  --cert "$state/direct/tls/server.pem" --key "$state/direct/tls/server.key" >/dev/null
ca="$state/direct/tls/ca.pem"

# A requisition of $1 inserts; the keys come from AUTO_INCREMENT, so one body
# serves every requisition (each has its own code, and is applied).
body_file() {
  local f="$state/body-$1.json" sep="" i
  {
    printf '{"sqls":['
    for i in $(seq 1 "$1"); do
      printf '%s{"SQL":"%s"}' "$sep" "$(printf "INSERT INTO t (v) VALUES ('pedido %d')" "$i" | base64 -w0)"
      sep=,
    done
    printf ']}'
  } >"$f"
  echo "$f"
}

# One requisition; prints curl's time_total and the status.
post() { # $1: port, $2: token, $3: codreq, $4: body file, [$5: source address]
  curl -s -o /dev/null --cacert "$ca" --resolve "localhost:$1:127.0.0.1" ${5:+--interface "$5"} \
    -u norvik:kt417093 \
    -H 'Content-Type: multipart/form-data; boundary=X-INSOMNIA-BOUNDARY' -H 'Expect:' \
    --data-binary @"$4" -w '%{time_total} %{http_code}\n' \
    "https://localhost:$1/v1/requisicoes/sql?token=$2&codreq=$3"
}
median() { sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.2f", m * 1000 }'; }

echo "== latency: one-statement requisitions, $ROUNDS each, new TLS connection each"
direct_port=$(port_of direct replication)
one=$(body_file 1)
: >"$state/direct.times"
: >"$state/front.times"
for r in $(seq 1 "$ROUNDS"); do
  post "$direct_port" BENCH-DIRECT-k4Qw8Zr2Lp6Vn0Xs "$r" "$one" >>"$state/direct.times"
  post "$front_port" BENCH-1-tenant-k4Qw8Zr2Lp6Vn0Xs "$r" "$one" >>"$state/front.times"
done
bad=$(cat "$state/direct.times" "$state/front.times" | awk '$2 != 200' | wc -l)
echo "direct to syncora-cloud (HTTPS): median $(awk '{print $1}' "$state/direct.times" | median) ms"
echo "through nginx (HTTPS -> HTTP):   median $(awk '{print $1}' "$state/front.times" | median) ms"
echo "answers other than 200: $bad"

tenant_loop() { # $1: tenant, $2: first codreq; ships until the deadline
  local t=$1 code=$2
  while [ "$(date +%s)" -lt "$deadline" ]; do
    post "$front_port" "BENCH-$t-tenant-k4Qw8Zr2Lp6Vn0Xs" "$code" "$many" "127.0.1.$t"
    code=$((code + 1))
  done | awk '{print $2}' >"$state/tenant-$t.status"
}

echo "== throughput through the front: $STATEMENTS statements per requisition, ${SECONDS_EACH}s each"
codreq=1000
many=$(body_file "$STATEMENTS")
for n in 1 10 100; do
  deadline=$(($(date +%s) + SECONDS_EACH))
  began=$(date +%s.%N)
  tenants=()
  for t in $(seq 1 "$n"); do
    tenant_loop "$t" "$codreq" &
    tenants+=($!)
  done
  wait "${tenants[@]}"
  ended=$(date +%s.%N)
  ok=$(cat "$state"/tenant-*.status | grep -c '^200$' || true)
  other=$(cat "$state"/tenant-*.status | grep -vc '^200$' || true)
  rm -f "$state"/tenant-*.status
  awk -v n="$n" -v ok="$ok" -v other="$other" -v s="$STATEMENTS" -v b="$began" -v e="$ended" \
    'BEGIN { d = e - b; printf "%3d tenants: %5d requisitions applied in %.1f s: %.1f/s (%.0f statements/s); other answers: %d\n", n, ok, d, ok / d, ok * s / d, other }'
  codreq=$((codreq + 100000))
done
