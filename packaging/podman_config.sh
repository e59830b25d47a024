#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Podman's configuration for a store of our own instead of the machine's,
# as the image's build (build_image.sh) and the container tests use it:
#
#     podman_config.sh STORE RUN
#
# writes STORE/containers.conf and STORE/storage.conf: the images in
# STORE/root, the run state in RUN/run, where RUN is a short directory
# (podman refuses a run root longer than 50 characters, and binds its
# sockets there), podman's temporary files in RUN/tmp.  Use them with
# CONTAINERS_CONF, CONTAINERS_STORAGE_CONF, TMPDIR=STORE/tmp and
# podman --root STORE/root --runroot RUN/run.
#
# The settings: no default ulimits, since podman's
# (1048576 open files) exceed the hard limit of some machines; no events
# log; cgroups managed without systemd; and the networks in
# STORE/networks, which keep no state in /run/containers (every container
# runs without a network): CNI's with podman 4 (Debian 12), netavark's from
# podman 5 on (Debian 13), which has no CNI.
set -euo pipefail
store=$1 run=$2
podman_version=$(dpkg-query -W -f='${Version}' podman)
network_backend=cni
[ "${podman_version%%.*}" -lt 5 ] || network_backend=netavark
mkdir -p "$store/tmp" "$store/networks" "$run/tmp"
cat >"$store/containers.conf" <<CONF
[containers]
default_ulimits = []
[engine]
events_logger = "none"
cgroup_manager = "cgroupfs"
tmp_dir = "$run/tmp"
[network]
network_backend = "$network_backend"
network_config_dir = "$store/networks"
CONF
cat >"$store/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$store/root"
runroot = "$run/run"
CONF
