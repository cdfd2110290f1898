#!/bin/bash
# Installs the Debian package on a fresh Debian 12 and removes it again:
#   tests/packaging/fresh_debian_check.sh build/tarnwick_VERSION_amd64.deb [FOLDER]
# Needs root and the Debian mirror: debootstrap makes a minimal Debian 12 in
# FOLDER (default: a scratch folder, removed afterwards), where apt-get
# installs the package with what it depends on. Then the installed
# tarnwick-cli must answer --version and ports, python3 must import the
# module tarnwick, its man page and bash
# completion must work, and a purge must leave none of the package's files
# (nor anything else named after it).
# Not part of ./test: it downloads a whole system and takes minutes.
set -euo pipefail

deb=$(realpath "${1:?usage: fresh_debian_check.sh PACKAGE.deb [FOLDER]}")
[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap and chroot)" >&2; exit 2; }
# shellcheck source=../../scripts/setup.sh
. "$(dirname "$0")/../../scripts/setup.sh"
tarnwick_install debootstrap || exit 1
root=${2:-}
own_root=no
if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/tarnwick-debian.XXXXXX)
  own_root=yes
fi

mounted=()
cleanup() {
  local status=$? point
  for point in "${mounted[@]}"; do umount -l "$point" 2>/dev/null || true; done
  [ "$own_root" = no ] || rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT

[ -x "$root/usr/bin/apt-get" ] || debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >&2
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/tarnwick.deb"

inside() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 bash -euo pipefail -c "$1"; }

inside "apt-get update -q >/dev/null && apt-get install -y -q man-db bash-completion >/dev/null"
inside "apt-get install -y -q /tmp/tarnwick.deb >/dev/null"
inside "tarnwick-cli --version"
inside "tarnwick-cli ports"
# Debian's python3 (which the package recommends) finds the module; as root
# it leaves compiled copies beside it, which the removal must take too.
inside "python3 -c 'import tarnwick; print(tarnwick.ports())'"
inside "MANPAGER=cat man tarnwick-cli > /tmp/man.txt && grep -q '^NAME' /tmp/man.txt"
# bash-completion's own code is written for an interactive shell: no -e, -u.
inside 'set +eu
        . /usr/share/bash-completion/bash_completion
        _completion_loader tarnwick-cli  # 124: "loaded, ask again"
        COMP_WORDS=(tarnwick-cli fl); COMP_CWORD=1; COMP_LINE="tarnwick-cli fl"; COMP_POINT=${#COMP_LINE}
        _tarnwick_cli tarnwick-cli fl tarnwick-cli
        [ "${COMPREPLY[*]}" = flash ] || { echo "completion offered: ${COMPREPLY[*]}" >&2; exit 1; }'
# The package's own files, not the libraries apt brought for it: those stay
# until autoremove, as with any package.
inside "dpkg-query -L tarnwick | while read -r path; do [ -d \"\$path\" ] || echo \"\$path\"; done > /tmp/owned"
inside "[ -s /tmp/owned ]"
inside "apt-get purge -y -q tarnwick >/dev/null"
left=$(inside "while read -r path; do [ ! -e \"\$path\" ] || echo \"\$path\"; done < /tmp/owned
              find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /var/cache \) -prune \
                -o -name '*tarnwick*' -print")
if [ -n "$left" ]; then
  echo "FAILED: the purge left:" >&2
  echo "$left" >&2
  exit 1
fi
echo "installed, used and purged on a fresh Debian 12 without leftovers"
