#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the container image of the static program with podman and saves it
# as an OCI archive (`cmake --build build-static --target image`).  Podman's
# storage, temporary files and configuration are all the build tree's own,
# in WORK_DIR, made anew each time: the archive is what the build delivers,
# and the machine's own image store is never used.  Its run state is in a
# short directory of its own in /tmp, removed at the end however the build
# ends: podman refuses a run root longer than 50 characters, and WORK_DIR
# lies as deep as the checkout.
#
# Usage: build_image.sh WORK_DIR PROGRAM LICENCE CONTAINERFILE IMAGE ARCHIVE SOURCE_DIR
set -euo pipefail
work=$1 program=$2 licence=$3 containerfile=$4 image=$5 archive=$6 source_dir=$7

if ! command -v podman >/dev/null; then
  echo "build_image.sh: podman is not installed (Debian package podman)" >&2
  exit 1
fi

# As root, podman keeps a cache of layer digests in /var/lib/containers/cache
# whatever storage it is given, and its build, load and save write it.  In a
# mount namespace of its own, where /var/lib is read-only, it keeps that
# cache in memory, and the machine's /var/lib stays as it was.
if [ "$(id -u)" = 0 ] && [ "${1:-}" != --in-namespace ]; then
  exec unshare --mount -- bash "$0" --in-namespace "$@"
fi
if [ "$1" = --in-namespace ]; then
  shift
  work=$1 program=$2 licence=$3 containerfile=$4 image=$5 archive=$6 source_dir=$7
  mount --bind -o ro /var/lib /var/lib
fi

rm -rf "$work/podman" "$work/context"
mkdir -p "$work/context"
run=$(mktemp -d /tmp/largefiles-image.XXXXXX)
trap 'rm -rf "$run"' EXIT
cp "$program" "$work/context/test_largefiles"
cp "$licence" "$work/context/LICENSE"

# Podman's configuration, instead of the machine's (podman_config.sh).
bash "$(dirname "$0")/podman_config.sh" "$work/podman" "$run"
export CONTAINERS_CONF=$work/podman/containers.conf CONTAINERS_STORAGE_CONF=$work/podman/storage.conf
export TMPDIR=$work/podman/tmp
# No warning of podman 5's (Debian 13) that cgroup v1 is deprecated.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
podman=(podman --root "$work/podman/root" --runroot "$run/run")

# The source revision, when the source is a git checkout ("-dirty" when its
# tracked files differ from it), and the time of its commit as the image's
# (SOURCE_DATE_EPOCH when set), so that the same source makes the same image.
options=()
if revision=$(git -C "$source_dir" rev-parse --verify --quiet HEAD 2>/dev/null); then
  [ -z "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ] || revision+=-dirty
  options+=(--label "org.opencontainers.image.revision=$revision")
  options+=(--timestamp "${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct HEAD)}")
elif [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  options+=(--timestamp "$SOURCE_DATE_EPOCH")
fi

"${podman[@]}" build --pull=never --layers=false --identity-label=false --file "$containerfile" --tag "$image" "${options[@]}" \
  "$work/context"
"${podman[@]}" save --quiet --format oci-archive --output "$archive.part" "$image"
mv "$archive.part" "$archive"
echo "$image saved in $archive"
