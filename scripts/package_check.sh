#!/usr/bin/env bash
# Checks the Debian packages as a person installs them on this machine:
#   1. makes the packages of BUILD_DIR (and of ARMHF_BUILD_DIR when given)
#      with CPack and runs lintian on every one: no error, and every warning
#      one that the README's "Packages" section lists with its reason;
#   2. installs the host packages (all four) with apt-get and checks the
#      service's user and group, the unit (systemd-analyze verify), the
#      settings file and the working folder with their owners and modes;
#   3. runs the installed core once without a supervisor as the service's
#      user in a scratch copy of the working folder: it loads, opens, closes
#      and unloads the recorder's plugins, not the samples, and exits 0;
#      then runs the unit's command (the supervisor) the same way, kills
#      its core with SIGKILL and waits for the next core's answer, and
#      stops it with SIGTERM; where the build made the users command, adds an administrator with it
#      as the README says;
#   4. an edited settings file survives a reinstall;
#   5. removes the recorder's package (recordings, settings and user stay),
#      then purges it (settings and user gone, recordings stay, and the
#      purge says where); installs it again, which takes the recordings
#      back.
# Everything installed is purged at the end, also on failure. The machine
# must not have the packages, the user or /var/lib/dvrcore before: the check
# refuses to run rather than remove what it did not make. Runs as root or
# through sudo; needs no running systemd.
# Usage: scripts/package_check.sh BUILD_DIR [ARMHF_BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [ARMHF_BUILD_DIR]" >&2; exit 2; }
builds=("$(cd "$1" && pwd)")
[ $# -lt 2 ] || builds+=("$(cd "$2" && pwd)")

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
home=/var/lib/dvrcore
conf=/etc/dvrcore/plugins.conf
packages=(dvrcore-recorder dvrcore-samples dvrcore-dev dvrcore)

step() { echo "--- package: $* (at ${SECONDS} s)"; }
fail() { echo "package: FAILED: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed\|config-files'; }

for p in "${packages[@]}"; do
  ! installed "$p" || fail "$p is installed on this machine already; the check needs a machine without it"
done
! getent passwd dvrcore >/dev/null || fail "a user dvrcore exists already"
! getent group dvrcore >/dev/null || fail "a group dvrcore exists already"
[ ! -e "$home" ] && [ ! -e /etc/dvrcore ] || fail "$home or /etc/dvrcore exists already"

work=$(mktemp -d "${TMPDIR:-/tmp}/dvrpkg.XXXXXX")
scratch=""
cleanup() {
  local status=$?
  # A service's supervisor and core this check started and left behind.
  if getent passwd dvrcore >/dev/null; then "${as_root[@]}" pkill -KILL -u dvrcore 2>/dev/null || true; fi
  for p in "${packages[@]}"; do
    if installed "$p"; then "${as_root[@]}" dpkg -P "$p" >/dev/null 2>&1 || true; fi
  done
  # What the purge leaves on purpose (the recordings) and what a failed
  # run may leave, all made by this check.
  "${as_root[@]}" rm -rf "$home" /etc/dvrcore
  if getent passwd dvrcore >/dev/null; then "${as_root[@]}" userdel dvrcore || true; fi
  if getent group dvrcore >/dev/null; then "${as_root[@]}" groupdel dvrcore || true; fi
  [ -z "$scratch" ] || "${as_root[@]}" rm -rf "$scratch"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

quiet() {  # runs a command, shows its output only when it fails
  local log="$work/last.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

# ---- 1. packages and lintian
debs=()
for build in "${builds[@]}"; do
  arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  [ -n "$arch" ] || fail "$build/CPackConfig.cmake names no architecture"
  step "packages of $build ($arch)"
  quiet cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb-$arch"
  for p in "${packages[@]}"; do
    deb=$(ls "$work/deb-$arch/${p}_"*"_$arch.deb" 2>/dev/null | head -n1)
    [ -n "$deb" ] || fail "no $p package for $arch"
    debs+=("$deb")
  done
done
host_arch=$(dpkg --print-architecture)
[ -d "$work/deb-$host_arch" ] || fail "BUILD_DIR is not a build for this machine ($host_arch)"

step "lintian on ${#debs[@]} packages"
lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.txt" 2>&1 || true
if grep -q '^E: ' "$work/lintian.txt"; then
  cat "$work/lintian.txt" >&2
  fail "lintian reports errors"
fi
# The warnings kept are listed in the README with their reasons.
packages_section=$(sed -n '/^## Packages/,/^## /p' "$root/README.md")
for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9+.-]*\).*/\1/p' "$work/lintian.txt" | sort -u); do
  grep -q "\`$tag\`" <<<"$packages_section" || {
    grep "^W: [^:]*: $tag" "$work/lintian.txt" >&2
    fail "lintian warns $tag, which the README's Packages section does not list"
  }
done
sed -n "s/^\(W: .*\)/    \1/p" "$work/lintian.txt" | sort -u

# ---- 2. install and check
step "install the $host_arch packages"
host_debs=()
for p in "${packages[@]}"; do host_debs+=("$(ls "$work/deb-$host_arch/${p}_"*"_$host_arch.deb")"); done
quiet "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${host_debs[@]}"

# The supervisor, the heartbeat plugin and the users command come from
# their own parts of the tree: where the build made them, the packages must
# hold them.
built() { find "${builds[0]}" -maxdepth 3 -type f -name "$1" -print -quit; }
built_supervisor=$(built dvrcore-supervisor)
built_heartbeat=$(built heartbeat.so)
built_user=$(built dvrcore-user)
built_mqtt=$(built mqtt.so)
for pair in "$built_supervisor:/usr/lib/dvrcore/dvrcore-supervisor" \
            "$built_heartbeat:/usr/lib/dvrcore/plugins/heartbeat.so" "$built_user:/usr/bin/dvrcore-user" \
            "$built_mqtt:/usr/lib/dvrcore/plugins/mqtt.so"; do
  [ -z "${pair%%:*}" ] || [ -e "${pair#*:}" ] || fail "the build made ${pair%%:*}, but no package installs ${pair#*:}"
done

step "the service's user, unit, settings and working folder"
IFS=: read -r _ _ uid gid _ user_home shell < <(getent passwd dvrcore) || fail "no user dvrcore"
[ "$uid" -lt 1000 ] || fail "dvrcore is not a system user (uid $uid)"
[ "$(getent group dvrcore | cut -d: -f3)" = "$gid" ] || fail "dvrcore's group is not the group dvrcore"
[ "$user_home" = "$home" ] || fail "dvrcore's home is $user_home"
case $shell in /usr/sbin/nologin|/sbin/nologin|/bin/false) ;; *) fail "dvrcore has the login shell $shell" ;; esac

unit=/lib/systemd/system/dvrcore.service
[ -f "$unit" ] || fail "no $unit"
if [ -x /usr/lib/dvrcore/dvrcore-supervisor ]; then
  systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 || true
else
  # verify wants the program to exist: a stand-in, in this check's folder.
  echo "    no /usr/lib/dvrcore/dvrcore-supervisor in this build: verifying the unit with a stand-in"
  printf '#!/bin/sh\nexit 0\n' >"$work/dvrcore-supervisor"
  chmod 0755 "$work/dvrcore-supervisor"
  sed "s|^ExecStart=/usr/lib/dvrcore/dvrcore-supervisor|ExecStart=$work/dvrcore-supervisor|" "$unit" \
    >"$work/dvrcore.service"
  systemd-analyze verify "$work/dvrcore.service" >"$work/verify.txt" 2>&1 || true
fi
[ ! -s "$work/verify.txt" ] || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify is not clean"; }
# Enabled at the installation, also where systemd does not run.
wants=/etc/systemd/system/multi-user.target.wants/dvrcore.service
[ "$(readlink "$wants")" = "$unit" ] || fail "the service is not enabled ($wants)"

owner_mode() { stat -c '%U:%G %a' "$1"; }
[ "$(owner_mode "$conf")" = "root:dvrcore 640" ] || fail "$conf is $(owner_mode "$conf")"
! grep -v '^#' "$conf" | grep -q . || fail "$conf sets something: it should be all comments"
[ "$(readlink "$home/plugins.conf")" = "$conf" ] || fail "$home/plugins.conf is no link to $conf"
for dir in "$home" "$home/recordings"; do
  [ "$(owner_mode "$dir")" = "dvrcore:dvrcore 750" ] || fail "$dir is $(owner_mode "$dir")"
done
[ -x "$home/scripts/get_id.sh" ] || fail "no identity script in $home/scripts"
grep -q '<Product ' "$home/product.xml" || fail "no product.xml in $home"

# ---- 3. the installed core as the service's user
step "the installed core runs once as dvrcore in a copy of its folder"
# An edit of the settings, which the reinstall below must keep: the console
# on a free port, so that nothing else on this machine is in its way.
"${as_root[@]}" sh -c "echo 'console.port=0' >>'$conf'"
scratch=$("${as_root[@]}" mktemp -d /tmp/dvrpkg-run.XXXXXX)
"${as_root[@]}" cp -a "$home/." "$scratch/"
"${as_root[@]}" chown dvrcore:dvrcore "$scratch"
"${as_root[@]}" chmod 0750 "$scratch"
# The service forbids memory that is written and then run
# (MemoryDenyWriteExecute); the kernel's own switch for that (6.3 and
# later) holds the core and every library its plugins load to it here.
cat >"$work/mdwe.c" <<'EOF_C'
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  (void)argc;
  if (prctl(65 /* PR_SET_MDWE */, 1 /* PR_MDWE_REFUSE_EXEC_GAIN */, 0L, 0L, 0L) != 0)
    fprintf(stderr, "mdwe: not available on this kernel\n");
  execv(argv[1], argv + 1);
  perror("mdwe: execv");
  return 127;
}
EOF_C
quiet cc -O2 -o "$work/mdwe" "$work/mdwe.c"
"${as_root[@]}" install -m 0755 "$work/mdwe" "$scratch/.mdwe"
# The core takes on its parent's user: a shell of dvrcore's starts it.
status=0
"${as_root[@]}" timeout 120 runuser -u dvrcore -- \
  sh -c 'cd "$1" && ./.mdwe /usr/lib/dvrcore/dvrcore; exit $?' sh "$scratch" >"$work/core.out" 2>&1 ||
  status=$?
sed 's/\x1b\[[0-9;]*m//g' "$work/core.out" >"$work/core.txt"
[ "$status" -eq 0 ] || { cat "$work/core.txt" >&2; fail "the installed core exited with $status"; }
if grep -q '^mdwe: not available' "$work/core.txt"; then
  echo "    this kernel cannot refuse writable code: the core ran without that check"
fi
expected=(camera recorder admin)
[ -z "$built_heartbeat" ] || expected+=(heartbeat)
[ -z "$built_mqtt" ] || expected+=(mqtt)
for plugin in "${expected[@]}"; do
  grep -q "Loaded plugin [0-9a-f]*:$plugin\$" "$work/core.txt" || {
    cat "$work/core.txt" >&2; fail "the installed core did not load $plugin"; }
done
! grep -q 'Loaded plugin [0-9a-f]*:\(testcam\|echo\|search_provider\|search_requester\)$' "$work/core.txt" ||
  fail "the installed core loaded a sample plugin"
! grep -q 'plugins.conf line' "$work/core.txt" || { grep 'plugins.conf line' "$work/core.txt" >&2;
  fail "a plugin refused a line of the installed settings"; }
"${as_root[@]}" grep -q 'Unloading [0-9a-f]*:recorder' "$scratch/dvrcore.log" ||
  fail "the core's log ends before the recorder's unload"
[ ! -e "$home/core.xml" ] || fail "the run in the copy wrote into $home"

if [ -n "$built_supervisor" ] && [ -n "$built_heartbeat" ]; then
  # systemd does not run here: the unit's command, as its user in (a copy
  # of) its folder, stands in for the service.
  step "the service's command survives a killed core"
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  "${as_root[@]}" runuser -u dvrcore -- sh -c 'cd "$1" && shift && exec "$@"' sh "$scratch" $exec_start \
    >"$work/supervisor.txt" 2>&1 &
  service_pid=$!
  answers() { grep -c 'core (pid [0-9]*) answers' "$work/supervisor.txt" || true; }
  wait_answers() {  # N: waits up to 60 s for the N-th answering core
    for _ in $(seq 600); do
      [ "$(answers)" -ge "$1" ] && return 0
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    cat "$work/supervisor.txt" >&2
    fail "the service's supervisor has no answering core number $1 within 60 s"
  }
  wait_answers 1
  core_pid=$(pgrep -u dvrcore -x dvrcore | head -1)
  [ -n "$core_pid" ] || fail "no core of the user dvrcore runs"
  killed_at=$(date +%s%N)
  "${as_root[@]}" kill -KILL "$core_pid"
  wait_answers 2
  echo "    a core killed with SIGKILL answered again after $(( ($(date +%s%N) - killed_at) / 1000000 )) ms"
  grep -q 'core killed by signal 9' "$work/supervisor.txt" || fail "the supervisor did not log the kill"
  "${as_root[@]}" pkill -TERM -u dvrcore -f "^/usr/lib/dvrcore/dvrcore-supervisor"
  for _ in $(seq 300); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$service_pid" 2>/dev/null || fail "the service's supervisor did not stop within 30 s of SIGTERM"
  wait "$service_pid" || fail "the service's supervisor ended with status $?"
  ! pgrep -u dvrcore -x dvrcore >/dev/null || fail "a core outlived its supervisor"
fi

if [ -n "$built_user" ]; then
  step "an administrator added as the README says"
  echo 'pw-of-the-check' | "${as_root[@]}" runuser -u dvrcore -- \
    dvrcore-user --dir "$home" add admin --role admin >"$work/user.txt" 2>&1 ||
    { cat "$work/user.txt" >&2; fail "dvrcore-user add"; }
  [ "$(owner_mode "$home/users.json")" = "dvrcore:dvrcore 600" ] ||
    fail "$home/users.json is $(owner_mode "$home/users.json")"
fi

# ---- 4. the edited settings survive a reinstall
step "reinstall keeps the edited settings"
recorder_deb=$(ls "$work/deb-$host_arch/dvrcore-recorder_"*"_$host_arch.deb")
quiet "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive dpkg -i "$recorder_deb"
grep -qx 'console.port=0' "$conf" || fail "the reinstall overwrote the edited $conf"
[ "$(owner_mode "$conf")" = "root:dvrcore 640" ] || fail "after the reinstall $conf is $(owner_mode "$conf")"

# ---- 5. remove, then purge
step "remove keeps recordings, settings and user"
"${as_root[@]}" install -o dvrcore -g dvrcore -m 0640 /dev/null "$home/recordings/fake.seg"
"${as_root[@]}" sh -c "echo recorded >'$home/recordings/fake.seg'"
quiet "${as_root[@]}" dpkg -r dvrcore-recorder
[ ! -e "$unit" ] || fail "the unit stays after the removal"
[ ! -e /usr/lib/dvrcore/plugins/recorder.so ] || fail "the recorder's plugin stays after the removal"
grep -qx 'console.port=0' "$conf" || fail "the removal lost the settings"
getent passwd dvrcore >/dev/null || fail "the removal deleted the user"
[ "$("${as_root[@]}" cat "$home/recordings/fake.seg")" = recorded ] || fail "the removal lost the recordings"

step "purge removes settings and user, keeps the recordings and says where"
"${as_root[@]}" dpkg -P dvrcore-recorder >"$work/purge.txt" 2>&1 || { cat "$work/purge.txt" >&2; fail "dpkg -P"; }
[ ! -e "$conf" ] && [ ! -e /etc/dvrcore ] || fail "the purge left /etc/dvrcore"
! getent passwd dvrcore >/dev/null || fail "the purge left the user dvrcore"
! getent group dvrcore >/dev/null || fail "the purge left the group dvrcore"
[ ! -e "$wants" ] && [ ! -L "$wants" ] && [ ! -L /etc/systemd/system/dvrcore.service ] ||
  fail "the purge left the service enabled or masked"
[ ! -e "$home/plugins.conf" ] && [ ! -L "$home/plugins.conf" ] || fail "the purge left $home/plugins.conf"
[ "$("${as_root[@]}" cat "$home/recordings/fake.seg")" = recorded ] || fail "the purge lost the recordings"
[ "$(stat -c %U "$home/recordings/fake.seg")" = root ] || fail "the recordings kept the removed user's id"
grep -q "recordings stay in $home" "$work/purge.txt" || { cat "$work/purge.txt" >&2; fail "the purge did not say where the recordings are"; }
step "a new installation takes the recordings a purge left back"
quiet "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive dpkg -i "$recorder_deb"
[ "$(stat -c %U "$home/recordings/fake.seg")" = dvrcore ] || fail "the reinstalled service does not own the recordings"
[ "$(owner_mode "$home")" = "dvrcore:dvrcore 750" ] || fail "after a purge and a reinstall $home is $(owner_mode "$home")"
[ "$(readlink "$home/plugins.conf")" = "$conf" ] || fail "after a purge and a reinstall $home/plugins.conf is no link"
echo "package: all checks passed"
