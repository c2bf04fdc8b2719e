#!/usr/bin/env bash
# The Windows part of CI: checks which kit revisions deps.sh accepts
# (scripts/windows/test-deps.sh), builds Syncora.exe, its tests and the setup
# program (scripts/windows/build.sh), checks that nothing it ships carries a
# default path under /usr, /etc or /opt (scripts/windows/check-default-paths.sh),
# then under Wine and Xvfb:
#   1. the platform layer's tests, cross-compiled;
#   2. the Linux test programs that run the real program, pointed at
#      Syncora.exe (SYNCORA_TEST_PROGRAM, SYNCORA_TEST_LAUNCHER): start-up and
#      refusal, single instance, the "UPDATE" start, the unattended shipping
#      run, files planted on drive C: (neither trusted nor loaded), the real
#      update, the fault tests (database server restarts and a
#      misbehaving service), the end-to-end test with its kills (the last two
#      under the heavy-suite lock), and the database logins made by the
#      Windows build's Connector/C (db_login_probe.exe) against the MySQL 8.0
#      protocol peer and MariaDB; MariaDB, the peer, the reference cloud
#      (behind its front server, nginx: the program's TLS meets nginx) and
#      the test services stay Linux processes on loopback;
#   3. the setup program: folders outside the user's profile refused, silent
#      install into a folder that is the user's alone, the installed program
#      starts, silent uninstall leaves the backups;
#   4. releases (scripts/windows/test-release.sh): two release builds made,
#      signed and published with scripts/release.sh, the first installed by
#      its setup program, which then updates itself to the second.
# Prints the time of each step. Extra arguments go to ctest (for example
# -R RealUpdate). Every test runs once: a failure under Wine is a fault to
# find, in the program or in the test, never a run to repeat.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# One Xvfb for the whole run.
if [ -z "${DISPLAY:-}" ]; then
  bash scripts/windows/deps.sh
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

start=$SECONDS
step() { echo "== $1 ($((SECONDS - start)) s)"; }
prefix=${SYNCORA_WIN_PREFIX:-/opt/syncora-win64}
wbuild=$root/build-win
lbuild=$root/${SYNCORA_BUILD_DIR:-build}

step "kit revisions (deps.sh)"
bash scripts/windows/test-deps.sh

step "Windows build"
SYNCORA_WIN_TESTS=ON bash scripts/windows/build.sh "$wbuild"

step "default paths in what the program ships"
bash scripts/windows/check-default-paths.sh --self-test "$wbuild/Syncora"
bash scripts/windows/check-default-paths.sh "$wbuild/Syncora"

step "Linux test programs"
bash scripts/install-deps.sh
if [ ! -f "$lbuild/build.ninja" ]; then
  cmake -S . -B "$lbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSYNCORA_TESTS=ON >/dev/null
fi
cmake --build "$lbuild" --parallel "$(nproc)" --target app_program_tests app_agent_run_tests \
  update_real_tests faults_tests e2e_tests store_login_tests syncora-sign

# Wine: a prefix of the project's own, quiet.
export WINEPREFIX=${WINEPREFIX:-$root/.run/wine}
export WINEDEBUG=-all
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "no wine found" >&2; exit 1; }
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "Wine prefix"
  "$wine" wineboot -i >/dev/null 2>&1 || true
fi
stop_wine() { "$(dirname "$(readlink -f "$wine")")/wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
winpath() { echo "Z:$(readlink -f "$1" | tr / '\\')"; }

step "platform tests under Wine"
(
  export WINEPATH="$(winpath "$prefix/bin")" QT_PLUGIN_PATH="$(winpath "$prefix/plugins")"
  cd "$wbuild/tests/windows"
  "$wine" ./platform_tests.exe --gtest_brief=1
)

step "program tests against Syncora.exe under Wine"
bash scripts/db.sh start test
eval "$(bash scripts/db.sh env test)"
# The Windows program reaches the database over TCP, the Linux test programs
# through the socket: both must be the same server (a server started earlier
# with another SYNCORA_TEST_DB_PORT would leave them apart).
tcp_socket=$(mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$SYNCORA_DB_PORT" -uroot -N \
  -e 'SELECT @@socket' 2>/dev/null || true)
if [ "$tcp_socket" != "$SYNCORA_DB_SOCKET" ]; then
  echo "port $SYNCORA_DB_PORT is not the test server of $SYNCORA_DB_SOCKET (set SYNCORA_TEST_DB_PORT)" >&2
  exit 1
fi
export SYNCORA_TEST_PROGRAM=$wbuild/Syncora/Syncora.exe
export SYNCORA_TEST_MARKED_PROGRAM=$wbuild/tests/windows/syncora_update_marked.exe
export SYNCORA_TEST_WINDOW_PROBE=$wbuild/tests/windows/platform_test_helper.exe
export SYNCORA_TEST_LAUNCHER=$wine
export SYNCORA_TEST_MARKER_DLL=$wbuild/tests/windows/planted_marker.dll
(
  cd "$lbuild"
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure \
    -R '^(Program|AgentRun|PlantedFiles|RealUpdateTest)\.' "$@"
)
step "database logins from the Windows build under Wine"
(
  cd "$lbuild"
  SYNCORA_TEST_DB_PROBE=$wbuild/tests/windows/db_login_probe.exe QT_QPA_PLATFORM=offscreen \
    ./tests/store/store_login_tests --gtest_brief=1
)
# The test programs themselves rather than CTest: under Wine the kill test
# takes about three and a half minutes, near CTest's five-minute limit per
# test. The fault tests' private server also listens on a TCP port of its own
# (the Windows program reaches MariaDB over TCP only).
step "fault tests against Syncora.exe under Wine"
(
  cd "$lbuild"
  QT_QPA_PLATFORM=offscreen flock -o /tmp/syncora-heavy.lock timeout 1200 \
    ./tests/faults/faults_tests --gtest_brief=1 --gtest_filter='DbRestart.*:ServiceFaults.*'
)
step "end-to-end tests against Syncora.exe under Wine"
(
  cd "$lbuild"
  QT_QPA_PLATFORM=offscreen flock -o /tmp/syncora-heavy.lock timeout 1200 ./tests/e2e/e2e_tests \
    --gtest_brief=1
)

unset SYNCORA_TEST_PROGRAM SYNCORA_TEST_MARKED_PROGRAM SYNCORA_TEST_WINDOW_PROBE SYNCORA_TEST_LAUNCHER \
  SYNCORA_TEST_MARKER_DLL

step "setup program under Wine"
bash scripts/windows/test-setup.sh "$wine" "$wbuild/Syncora-Setup.exe" \
  "$wbuild/tests/windows/platform_test_helper.exe"

step "releases under Wine: build, sign, publish, install, self-update"
(
  # The probe runs with the DLLs of the built program's folder.
  export SYNCORA_TEST_PROGRAM=$wbuild/Syncora/Syncora.exe
  export SYNCORA_TEST_WINDOW_PROBE=$wbuild/tests/windows/platform_test_helper.exe
  export SYNCORA_TEST_LAUNCHER=$wine
  bash scripts/windows/test-release.sh "$wine" "$lbuild"
)

step "done"
