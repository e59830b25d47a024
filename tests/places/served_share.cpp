// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/served_share.h"

#include "support/file_system_kinds.h"
#include "support/files.h"
#include "support/mount_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

using namespace support;

namespace places {

namespace {

// The port here at which the guest asks for a share's disk to be filled.
constexpr int filler_port = 7070;
// The guest's bound on the wait for a share's disk to be filled here
// (guest/guest_init.cpp): filling 64 MiB takes under a second.
constexpr int host_answer = 60;

// The kind of a share's own disk: a small ext4 that fills to its last
// block.
const char *const server_disk_kind = "ext4_1k_blocks";

// That the share's disk was filled during its run.
struct Filled : PlaceRecord {};

// Fills the shares' own disks when the guest asks, while it runs: a
// request is a case's name and a newline, answered "filled\n" once its
// disk is full (fill_up), or with why not.  Each connection is read for
// 10 s at most; the thread ends with the object.
class DiskFiller : public Service {
public:
    ~DiskFiller() override { stop(); }

    // The share's directory of case `name`, with its disk's size.
    void add(const std::string &name, const fs::path &shared, long long bytes) { shares_[name] = {shared, bytes}; }

    void start(BootPlan &) override
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons(filler_port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            bind(listener_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(listener_, 4) != 0)
            throw std::system_error(errno, std::generic_category(), "listen for the guest's requests to fill");
        thread_ = std::thread([this] { serve(); });
    }
    // Stops serving; records the cases whose disks it filled.
    void after(DriversBoot &boot) override
    {
        stop();
        for (const std::string &name : filled_)
            boot.host[name].record = std::make_shared<Filled>();
    }

private:
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

    void serve()
    {
        while (!stopping_) {
            pollfd ready = {listener_, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const timeval bound = {10, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            std::string name;
            char c = 0;
            while (name.size() < 256 && read(client, &c, 1) == 1 && c != '\n')
                name += c;
            const std::string answer = fill(name);
            if (write(client, answer.data(), answer.size()) < 0)
                filled_.erase(name);
            close(client);
        }
    }

    std::string fill(const std::string &name)
    {
        const auto share = shares_.find(name);
        if (share == shares_.end())
            return "no such case\n";
        try {
            fill_up(share->second.first / "filler.dat", share->second.second);
        } catch (const std::exception &failure) {
            return std::string(failure.what()) + "\n";
        }
        filled_.insert(name);
        return "filled\n";
    }

    std::map<std::string, std::pair<fs::path, long long>> shares_;
    std::set<std::string> filled_;
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    std::thread thread_;
};

} // namespace

Needs ServedShare::needs() const
{
    Needs needs = place_needs({"ip"}, {}, {"network"});
    if (disk_.bytes > 0)
        needs += file_system_kind(server_disk_kind).to_make() + support::commands({"mount"});
    return needs;
}

std::vector<std::string> ServedShare::others() const
{
    if (disk_.bytes > 0)
        return {"filler.dat", "lost+found"};
    return {};
}

fs::path ServedShare::make_share(const std::string &name, BootPlan &plan) const
{
    const fs::path shared = plan.new_share(name);
    if (disk_.bytes > 0) {
        const fs::path disk = plan.dir / (name + ".server.img");
        write_sparse_file(disk, static_cast<std::uintmax_t>(disk_.bytes));
        run_checked(file_system_kind(server_disk_kind).mkfs_command(disk.string()));
        plan.boot.mounted.push_back(Mount::loop(disk, shared));
        if (disk_.full)
            fill_up(shared / "filler.dat", disk_.bytes);
        if (disk_.fill_at >= 0)
            plan.service<DiskFiller>().add(name, shared, disk_.bytes);
    }
    return shared;
}

void ServedShare::run_on(const std::string &name, int seconds, BootPlan &plan, const std::string &source,
                         const std::string &type, const std::string &options) const
{
    guest::Run &run = plan.run_on(name, seconds, source, type, options);
    if (disk_.fill_at >= 0) {
        run.hold_call = disk_.fill_at;
        run.hold_entry = disk_.fill_entry;
        run.hold_port = filler_port;
        plan.seconds += host_answer;
    }
}

void ServedShare::check_run(const std::string &, const GuestRun &run) const
{
    expect_mounted(run, mounted_);
}

void ServedShare::check_host(const std::string &name, const HostSide &host) const
{
    if (disk_.fill_at >= 0) {
        EXPECT_NE(dynamic_cast<const Filled *>(host.record.get()), nullptr)
            << "the disk of " << name << " was not filled at system call " << disk_.fill_at << " of the run";
    }
    if (disk_.bytes > 0) {
        // On the server's full disk the test file holds no block at all,
        // whatever the client says of it.
        struct stat left = {};
        const fs::path file = host.shared / "large_file_test.dat";
        if (stat(file.c_str(), &left) == 0) {
            EXPECT_EQ(left.st_blocks, 0) << file << " holds blocks on the server's full disk";
        }
    }
}

std::string share_source(std::string source, const fs::path &shared, const std::string &tag)
{
    const std::size_t at_share = source.find("SHARE");
    if (at_share != std::string::npos)
        return source.replace(at_share, 5, shared.string());
    const std::size_t at_tag = source.find("TAG");
    return at_tag == std::string::npos ? source : source.replace(at_tag, 3, tag);
}

} // namespace places
