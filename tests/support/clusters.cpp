// SPDX-License-Identifier: GPL-2.0-or-later
#include "clusters.h"

#include "files.h"
#include "storage_daemons.h"

#include <sys/mount.h>

#include <stdexcept>
#include <utility>

namespace support {

std::vector<std::string> entered(std::vector<std::string> enter, const std::vector<std::string> &command)
{
    // Ends the options of the entering command, so that those of `command` are left to it.
    enter.emplace_back("--");
    // Returns before front() is called, which an empty vector does not allow.
    if (command.empty())
        return enter;
    const std::string found = find_command(command.front());
    // A command that is not found keeps its name as given, so the failure shows when it is run.
    enter.push_back(found.empty() ? command.front() : found);
    enter.insert(enter.end(), command.begin() + 1, command.end());
    return enter;
}

TestHost::TestHost(std::string name, std::string address, fs::path dir)
    : name_(std::move(name)), address_(std::move(address)), dir_(std::move(dir))
{
    fs::create_directories(dir_);
    // unshare binds the new namespace onto this file, which must exist by then. The bind mount
    // keeps the namespace alive after `true` has exited; held_ then takes it over before the next
    // command can throw.
    write_file(netns(), "");
    run_checked({"unshare", "--net=" + netns().string(), "true"});
    held_.emplace(netns());
    run_checked(in_network({"ip", "link", "set", "lo", "up"}));
}

std::vector<std::string> TestHost::in_network(const std::vector<std::string> &command) const
{
    return entered({"nsenter", "--net=" + netns().string()}, command);
}

void join(const TestHost &a, const TestHost &b)
{
    // The peer is created directly in b's namespace, so both ends can be called eth0. A host can
    // be joined only once, as a second eth0 would clash.
    run_checked(a.in_network(
        {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", b.netns().string()}));
    for (const TestHost *host : {&a, &b}) {
        run_checked(host->in_network({"ip", "address", "add", host->address() + "/24", "dev", "eth0"}));
        run_checked(host->in_network({"ip", "link", "set", "eth0", "up"}));
    }
}

NamespaceHost::NamespaceHost(const std::string &name, const std::vector<std::string> &addresses, const fs::path &log)
{
    // The steps are chained with &&, so one that fails ends the script before it prints "ready".
    std::string set_up = "ip link set lo up";
    for (const std::string &address : addresses)
        set_up += " && ip address add " + address + "/32 dev lo";
    start(name, {"unshare", "--net"}, set_up, log);
}

NamespaceHost::NamespaceHost(const TestHost &net, const fs::path &log)
{
    // The loopback is already up from TestHost's constructor, so there is nothing to set up.
    start(net.name(), net.in_network({"unshare"}), "true", log);
}

void NamespaceHost::start(const std::string &name, const std::vector<std::string> &unshare, const std::string &set_up,
                          const fs::path &log)
{
    std::vector<std::string> command = unshare;
    // `name` arrives as $1 and needs no quoting. "ready" comes after the mount, so nobody enters a
    // half-made host. Through exec, sleep keeps the shell's pid, the one that inside() enters and
    // that is killed at the end. Private propagation keeps the tmpfs on /run out of the machine's
    // own mounts.
    const std::string script = "hostname \"$1\" && " + set_up +
                               " && mount -t tmpfs -o size=16m host-run /run && echo ready && exec sleep infinity";
    command.insert(command.end(), {"--mount", "--uts", "--propagation", "private", "sh", "-c", script, "sh", name});
    holder_.emplace(start_ready("test host " + name, command, log,
                                {[&] { return read_file(log).find("ready\n") != std::string::npos; }, 30}));
}

std::vector<std::string> NamespaceHost::inside(const std::vector<std::string> &command) const
{
    return entered({"nsenter", "-t", std::to_string(pid()), "-n", "-m", "-u"}, command);
}

std::vector<std::string> NamespaceHost::in_network(const std::vector<std::string> &command) const
{
    return entered({"nsenter", "-t", std::to_string(pid()), "-n"}, command);
}

} // namespace support
