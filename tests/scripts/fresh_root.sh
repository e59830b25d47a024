#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A newcomer's session on a fresh minimal Debian, on this machine, as root:
#
#     tests/scripts/fresh_root.sh RELEASE CHECKOUT LOG [COMMAND]
#
# e.g. `tests/scripts/fresh_root.sh trixie . /var/tmp/trixie.log`.  It makes
# a minimal Debian RELEASE (bookworm, trixie) under /var/tmp with
# `debootstrap --variant=minbase`, from the mirror that this machine's apt
# uses, and with its release archive only, as debootstrap makes it.  It
# clones CHECKOUT's HEAD into it (to /root/main: a short path, as podman's
# runroot needs), applies what CHECKOUT changes beyond HEAD (tracked files
# and new ones that git does not ignore) and says so, installs cmake, g++
# and git, then the packages that the suite needs (tests/requirements.txt,
# as suite.sh would), and runs README's test command, tests/scripts/suite.sh,
# as root.  With FRESH_ROOT_OWN_NETWORK=1, suite.sh runs in a network
# namespace of its own with only its loopback up, once the packages are
# installed: nothing that its tests serve or connect to meets this
# machine's, so that the session can run beside another suite (.ci/run).
# COMMAND, if given, runs after suite.sh with bash -c in the clone as root,
# with this machine's network (e.g. a preset's workflow, or suite.sh as a
# user).  Everything it prints goes to LOG, which ends with suite.sh's status
# and COMMAND's; the script exits with the first that is not 0.
#
# The session runs in a private mount namespace whose root is the new
# system's (pivot_root, as a machine's is: the suite enters its test hosts'
# namespaces with `nsenter -m`, which would leave a chroot).  The kernel,
# loop devices and FUSE are this machine's.  When the session ends its
# mounts end with the namespace, and the root is removed.  The pristine
# minimal system is kept as /var/tmp/fresh_root/RELEASE.tar for the next
# run (FRESH_ROOT_REFRESH=1 makes it again), and the session's root is made
# beside it, under /var/tmp/fresh_root or FRESH_ROOT_CACHE.  With
# FRESH_ROOT_TESTS=DIR, the ctest logs of each build in the clone
# (build*/Testing/Temporary: each test's output, the names of those that
# failed) are kept in DIR/BUILD/Testing/Temporary before the root goes, for
# tests/scripts/failed_tests.sh DIR/BUILD.
set -euo pipefail
[ $# -eq 3 ] || [ $# -eq 4 ] || {
  echo "usage: $0 RELEASE CHECKOUT LOG [COMMAND]" >&2
  exit 2
}
release=$1
checkout=$(cd "$2" && pwd)
log=$3
then_command=${4:-}
[ "$(id -u)" -eq 0 ] || {
  echo "$0: needs root (debootstrap, mounts, pivot_root)" >&2
  exit 2
}
for tool in debootstrap unshare pivot_root git; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is not installed (apt-get install debootstrap util-linux git)" >&2
    exit 2
  }
done

cache=${FRESH_ROOT_CACHE:-/var/tmp/fresh_root}
base=$cache/$release.tar
mkdir -p "$cache"
if [ ! -s "$base" ] || [ "${FRESH_ROOT_REFRESH:-}" = 1 ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list)
  staging=$(mktemp -d "$cache/$release.XXXX")
  echo "fresh_root.sh: debootstrap --variant=minbase $release from $mirror"
  if ! debootstrap --variant=minbase "$release" "$staging/root" "$mirror" >"$staging/debootstrap.log" 2>&1; then
    tail -n 20 "$staging/debootstrap.log" >&2
    rm -rf "$staging"
    exit 1
  fi
  tar -C "$staging/root" -cf "$base.new" . && mv "$base.new" "$base"
  rm -rf "$staging"
fi

run=$(mktemp -d "$cache/$release-run.XXXX")
R=$run/root
session_ns=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  # A process still in the session's mount namespace (a daemon that a test
  # left) was the session's: end each by its id, then remove the root.
  local link pid
  if [ -n "$session_ns" ] && [ "$session_ns" != "$(readlink /proc/self/ns/mnt)" ]; then
    for link in /proc/[0-9]*/ns/mnt; do
      [ "$(readlink "$link" 2>/dev/null)" = "$session_ns" ] || continue
      pid=${link#/proc/}
      pid=${pid%%/*}
      echo "fresh_root.sh: ending process $pid, left by the session: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >>"$log"
      kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$R"
tar -C "$R" -xf "$base"

git clone -q --bare "$checkout" "$R/src.git"
git -C "$checkout" diff --binary HEAD >"$R/changes.patch"
git -C "$checkout" ls-files -z --others --exclude-standard >"$R/new_files"
tar -C "$checkout" --null -T "$R/new_files" -cf "$R/new_files.tar"

# The session, run as root of the new system.
cat >"$R/session.sh" <<'EOF'
set -u
export HOME=/root LC_ALL=C.UTF-8
cat /etc/debian_version
apt-get update -q && apt-get install -y -q cmake g++ git >/dev/null || exit 1
dpkg-query -W cmake g++ libc6-dev
git clone -q /src.git /root/main && cd /root/main || exit 1
git log --oneline -1
if [ -s /changes.patch ] || [ -s /new_files ]; then
  echo "fresh_root.sh: with the checkout's changes beyond HEAD:"
  if [ -s /changes.patch ]; then
    git apply --stat /changes.patch && git apply /changes.patch || exit 1
  fi
  tar -xf /new_files.tar && tr '\0' '\n' </new_files || exit 1
fi
start=$(date +%s)
# The suite's packages first, while the network is there.
source tests/scripts/packages.sh && install_packages suite >/var/tmp/install.log 2>&1 || {
  tail -n 20 /var/tmp/install.log
  exit 1
}
echo "fresh_root.sh: the suite's packages installed in $(($(date +%s) - start)) s"
if [ "${FRESH_ROOT_OWN_NETWORK:-}" = 1 ]; then
  echo "fresh_root.sh: suite.sh in a network namespace of its own"
  unshare --net bash -c 'ip link set lo up && exec tests/scripts/suite.sh'
else
  tests/scripts/suite.sh
fi
status=$?
echo "fresh_root.sh: suite.sh took $(($(date +%s) - start)) s, installing included"
echo "suite.sh status $status"
if [ -n "${FRESH_ROOT_THEN:-}" ]; then
  echo "fresh_root.sh: then: $FRESH_ROOT_THEN"
  then_start=$(date +%s)
  bash -c "$FRESH_ROOT_THEN"
  then_status=$?
  echo "fresh_root.sh: the command took $(($(date +%s) - then_start)) s"
  echo "command status $then_status"
  [ "$status" -ne 0 ] || status=$then_status
fi
exit $status
EOF

status=0
# shellcheck disable=SC2016 # expanded by the namespace's shell
R=$R FRESH_ROOT_THEN=$then_command FRESH_ROOT_OWN_NETWORK=${FRESH_ROOT_OWN_NETWORK:-} unshare --mount --propagation private bash -c '
  mount --bind "$R" "$R"
  mount --rbind /dev "$R/dev"
  mount -t proc proc "$R/proc"
  mount --rbind /sys "$R/sys"
  mount -t tmpfs tmpfs "$R/run" # /tmp stays on disk, as on a machine
  cp /etc/resolv.conf "$R/etc/resolv.conf"
  mkdir -p "$R/.oldroot"
  cd "$R" && pivot_root . .oldroot &&
    exec /usr/sbin/chroot . /bin/bash -c "umount -l /.oldroot && rmdir /.oldroot && exec bash /session.sh"
' >"$log" 2>&1 &
session=$!
sleep 1
session_ns=$(readlink "/proc/$session/ns/mnt" 2>/dev/null || true)
wait "$session" || status=$?
if [ -n "${FRESH_ROOT_TESTS:-}" ]; then
  for temporary in "$R"/root/main/build*/Testing/Temporary; do
    [ -d "$temporary" ] || continue
    build=$(basename "${temporary%/Testing/Temporary}")
    mkdir -p "$FRESH_ROOT_TESTS/$build/Testing"
    cp -r "$temporary" "$FRESH_ROOT_TESTS/$build/Testing/"
  done
fi
echo "fresh_root.sh: $release, status $status" >>"$log"
exit "$status"
