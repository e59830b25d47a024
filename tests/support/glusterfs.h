// SPDX-License-Identifier: GPL-2.0-or-later
// A glusterd of a test host's own, as the GlusterFS tests and the fleet's
// shared storage run one: in the foreground, in a pid namespace of its own
// and a mount namespace of its own with a tmpfs on /run and directories of
// the test's bound over /var/lib/glusterd and /var/log/glusterfs, so that
// nothing of the machine's own GlusterFS state is read or changed.  The
// namespace's first process, a shell, reaps the daemons that end (glusterd,
// which would inherit them, does not, and takes a brick whose process is a
// zombie for still running); killing it, or the unshare that holds it,
// ends glusterd and every brick and self-heal daemon that it started.
#pragma once

#include "processes.h"
#include "storage_daemons.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// GlusterFS's fixed places on a machine: its state, its logs, and its run
// directory (sockets, pid files).
const std::vector<fs::path> &glusterfs_places();
// Keeps them private for a FUSE client outside glusterd's namespaces: each
// place that this machine has gets a directory of its own under `own`,
// which `bind(directory, place)` binds over it where the client runs.
void private_glusterfs_places(const fs::path &own, const std::function<void(const fs::path &, const fs::path &)> &bind);

// The command that starts glusterd so, its state in `state`/lib and its
// logs in `state`/log (made here); to be run in the host's network
// namespace, with glusterd_options().
std::vector<std::string> glusterd_command(const fs::path &state);
// glusterd runs what it runs from the system directories, which a user's
// PATH may lack.
RunOptions glusterd_options();
// Ready once the first process of the pid namespace of `holder()` (the
// unshare of glusterd_command) is there, with glusterd's socket in its /run;
// `init` is set to that process's pid.
Readiness glusterd_ready(std::function<pid_t()> holder, pid_t &init);

// The gluster command, with `args`, talking to the glusterd whose pid
// namespace's first process is `init` through that glusterd's socket.
std::vector<std::string> gluster_command(pid_t init, const std::vector<std::string> &args);

} // namespace support
