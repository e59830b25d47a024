// SPDX-License-Identifier: GPL-2.0-or-later
#include "glusterfs.h"

#include "clusters.h"

namespace support {

const std::vector<fs::path> &glusterfs_places()
{
    static const std::vector<fs::path> places = {"/var/lib/glusterd", "/var/log/glusterfs", "/run/gluster"};
    return places;
}

void private_glusterfs_places(const fs::path &own, const std::function<void(const fs::path &, const fs::path &)> &bind)
{
    for (const fs::path &place : glusterfs_places()) {
        // Without relative_path() the absolute `place` would replace `own` in the join; with it,
        // /var/lib/glusterd becomes var/lib/glusterd under `own`.
        const fs::path directory = own / place.relative_path();
        fs::create_directories(directory);
        // A bind mount needs an existing target, so places that this machine lacks are left out.
        if (fs::is_directory(place))
            bind(directory, place);
    }
}

std::vector<std::string> glusterd_command(const fs::path &state)
{
    // The script binds these two directories, so they must exist before it runs.
    for (const char *sub : {"lib", "log"})
        fs::create_directories(state / sub);
    // The paths arrive as $1 and $2 (the second "sh" is $0), so the shell never parses their
    // characters. The && chain keeps glusterd from starting unless all three mounts succeeded.
    const std::string script = "mount -t tmpfs gluster-run /run && mount --bind \"$1\" /var/lib/glusterd && "
                               "mount --bind \"$2\" /var/log/glusterfs && { glusterd -N & wait; }";
    // A new pid namespace holds only children, hence --fork: the shell becomes its first process.
    std::vector<std::string> command = {"unshare", "--pid",         "--fork", "--kill-child",
                                        "--mount", "--propagation", "private"};
    command.insert(command.end(), {"sh", "-c", script, "sh", (state / "lib").string(), (state / "log").string()});
    return command;
}

RunOptions glusterd_options()
{
    RunOptions options;
    options.env = {"PATH=" + search_path()};
    return options;
}

Readiness glusterd_ready(std::function<pid_t()> holder, pid_t &init)
{
    return {[holder = std::move(holder), &init] {
                // `init` is held by reference, so the caller's variable must outlive the returned
                // Readiness.
                init = first_child(holder());
                // /proc/PID/root leads into that process's mount namespace, where the private /run
                // is visible.
                return init > 0 && fs::exists("/proc/" + std::to_string(init) + "/root/run/glusterd.socket");
            },
            60, "does not answer"};
}

std::vector<std::string> gluster_command(pid_t init, const std::vector<std::string> &args)
{
    std::vector<std::string> command = {"gluster", "--mode=script"};
    command.insert(command.end(), args.begin(), args.end());
    return entered({"nsenter", "-t", std::to_string(init), "-m", "-n"}, command);
}

} // namespace support
