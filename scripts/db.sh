#!/usr/bin/env bash
# Private MariaDB server for the tests and the demo.
#
#   scripts/db.sh start [instance]   start (or reuse) the server, create the schema
#   scripts/db.sh stop  [instance]   stop it
#   scripts/db.sh env   [instance]   print the SYNCORA_DB_* exports for it
#   scripts/db.sh setup [instance]   run the mariadb client there as the set-up
#                                    account (arguments after the instance go to it)
#   scripts/db.sh reset [instance]   drop and recreate the database "comanda"
#
# Each instance ("test" by default, "demo" for the run command) has its own data
# folder under .run/, its own socket and port, and never touches the machine's
# own MariaDB configuration (--no-defaults). Works as root and as a normal user.
set -euo pipefail

cmd=${1:-start}
instance=${2:-test}
root=$(cd "$(dirname "$0")/.." && pwd)
base="$root/.run/db-$instance"
data="$base/data"
sock="$base/mysqld.sock"
pidf="$base/mysqld.pid"
log="$base/mysqld.log"
case "$instance" in
  test) port=${SYNCORA_TEST_DB_PORT:-33071} ;;
  demo) port=${SYNCORA_DEMO_DB_PORT:-33072} ;;
  cloud) port=${SYNCORA_CLOUD_DB_PORT:-$((33100 + $(printf cloud | cksum | cut -d' ' -f1) % 2000))} ;;
  # Other instances (benchmarks, private runs): a port from the name's checksum.
  *)    port=$((33100 + $(printf '%s' "$instance" | cksum | cut -d' ' -f1) % 2000)) ;;
esac

# What a restaurant's server grants the agent's account "norvik" on "comanda".
agent_privileges="SELECT, INSERT, UPDATE, DELETE, SHOW VIEW"
# The set-up account of the tests and scripts (tests/support/TestDb.h).
setup_user=syncora_setup
setup_password=preparo-5210

client() { mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"; }
running() { [ -S "$sock" ] && client -e 'SELECT 1' >/dev/null 2>&1; }

user_args=()
[ "$(id -u)" -eq 0 ] && user_args=(--user=root)

start() {
  if running; then create_schema; return 0; fi
  mkdir -p "$base"
  if [ ! -d "$data/mysql" ]; then
    rm -rf "$data"
    mariadb-install-db --no-defaults --datadir="$data" "${user_args[@]}" \
      --auth-root-authentication-method=normal --skip-test-db >"$base/install.log" 2>&1 \
      || { cat "$base/install.log" >&2; exit 1; }
  fi
  rm -f "$sock"
  # Every instance serves the cloud service's tenants somewhere (the demo's,
  # and the cloud tests on the test instance, which the agent's tests share;
  # those never use LOAD DATA): no LOAD DATA LOCAL, with which a statement
  # makes the connecting program send a file of its own host, and no event
  # scheduler, which would run statements outside any request and limit.
  # Temporary tables in the instance's own folder: a sweep of /tmp by anything
  # else on the machine cannot pull them away mid-statement.
  mkdir -p "$base/tmp"
  nohup mariadbd --no-defaults --datadir="$data" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$pidf" --tmpdir="$base/tmp" "${user_args[@]}" \
    --skip-name-resolve --max-allowed-packet=256M --innodb-buffer-pool-size=256M \
    --local-infile=OFF --event-scheduler=OFF \
    --innodb-flush-log-at-trx-commit=2 --log-error="$log" >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    running && break
    sleep 0.1
  done
  running || { echo "MariaDB ($instance) did not answer; see $log" >&2; tail -20 "$log" >&2; exit 1; }
  create_schema
}

create_schema() {
  client <<SQL
CREATE DATABASE IF NOT EXISTS comanda;
CREATE USER IF NOT EXISTS 'norvik'@'localhost' IDENTIFIED BY '83069';
CREATE USER IF NOT EXISTS 'norvik'@'127.0.0.1' IDENTIFIED BY '83069';
CREATE USER IF NOT EXISTS 'norvik'@'%' IDENTIFIED BY '83069';
-- The agent's account has what a restaurant's server grants it and nothing
-- more: whatever an earlier run granted is taken back first, so an existing
-- data folder comes down to this too.
REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'norvik'@'localhost', 'norvik'@'127.0.0.1', 'norvik'@'%';
GRANT $agent_privileges ON comanda.* TO 'norvik'@'localhost';
GRANT $agent_privileges ON comanda.* TO 'norvik'@'127.0.0.1';
GRANT $agent_privileges ON comanda.* TO 'norvik'@'%';
-- The tests' and scripts' own account for what the agent may not do (tables
-- made and dropped, databases for replays, grants given and taken back for a
-- test). Never the agent's.
CREATE USER IF NOT EXISTS '$setup_user'@'localhost' IDENTIFIED BY '$setup_password';
CREATE USER IF NOT EXISTS '$setup_user'@'127.0.0.1' IDENTIFIED BY '$setup_password';
GRANT ALL PRIVILEGES ON *.* TO '$setup_user'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$setup_user'@'127.0.0.1' WITH GRANT OPTION;
-- The cloud service's administrative account (syncora-cloud --db-user): it
-- keeps the service's state and makes one account per client with rights on
-- that client's database only. No FILE, SUPER, PROCESS or SHUTDOWN.
CREATE USER IF NOT EXISTS 'syncora_admin'@'localhost' IDENTIFIED BY 'nuvem-43970';
CREATE USER IF NOT EXISTS 'syncora_admin'@'127.0.0.1' IDENTIFIED BY 'nuvem-43970';
GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER,
  CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE,
  ALTER ROUTINE, EVENT, TRIGGER, DELETE HISTORY, CREATE USER
  ON *.* TO 'syncora_admin'@'localhost' WITH GRANT OPTION;
GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER,
  CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE,
  ALTER ROUTINE, EVENT, TRIGGER, DELETE HISTORY, CREATE USER
  ON *.* TO 'syncora_admin'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  client comanda <"$root/scripts/sql/agent-tables.sql"
  client comanda <"$root/scripts/sql/restaurant.sql"
}

stop() {
  if [ -f "$pidf" ]; then
    pid=$(cat "$pidf")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$sock"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  reset) running || start; client -e 'DROP DATABASE IF EXISTS comanda'; create_schema ;;
  env)
    echo "export SYNCORA_DB_HOST=localhost"
    echo "export SYNCORA_DB_PORT=$port"
    echo "export SYNCORA_DB_SOCKET=$sock"
    ;;
  *) echo "usage: $0 start|stop|env|reset [instance]" >&2; exit 2 ;;
esac
