# Shared by the project's scripts; sourced, never run:
#   . "$root/scripts/lib/common.sh"
#
# SUDO          "" as root, "sudo" otherwise: prefix of every command that
#               changes the system.
# apt_install   apt_install PACKAGE...: installs those of the Debian packages
#               that are missing; prints "installing: ..." when it does, and
#               nothing when all are there.

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  # Debian's mariadb-server and nginx would start system-wide servers; the
  # project runs its own private ones, so service starts are refused during
  # the install.
  local policy=/usr/sbin/policy-rc.d own_policy=0 status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    own_policy=1
  fi
  # Another apt or dpkg at work on the machine (an unattended upgrade, a
  # second script) holds the package locks: wait for it instead of failing.
  local wait_lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${wait_lock[@]}" update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${wait_lock[@]}" install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  [ $own_policy -eq 1 ] && $SUDO rm -f "$policy"
  return $status
}
