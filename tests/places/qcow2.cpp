// SPDX-License-Identifier: GPL-2.0-or-later
#include "places/qcow2.h"

#include "support/qmp.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

using namespace support;

namespace places {

namespace {

// A host file system of the test's own for a VM's disk image: a tmpfs of
// 64 MiB on `dir`, in the test process's own mount namespace, unmounted
// with the object.
class HostStore {
public:
    explicit HostStore(const fs::path &dir) : dir_(dir)
    {
        fs::create_directory(dir);
        mounted_.emplace("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64m");
    }

    const fs::path &path() const { return dir_; }
    fs::path disk() const { return dir_ / "disk.qcow2"; }
    fs::path filler() const { return dir_ / "filler"; }

    // Leaves `room` bytes free, with a filler file taking the rest.
    void leave(long long room) const
    {
        struct statvfs store = {};
        if (statvfs(dir_.c_str(), &store) != 0)
            throw std::system_error(errno, std::generic_category(), "statvfs " + dir_.string());
        const long long free = static_cast<long long>(store.f_bavail) * static_cast<long long>(store.f_frsize);
        const int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool filled = fd >= 0 && fallocate(fd, 0, 0, free - room) == 0;
        const int error = errno;
        if (fd >= 0)
            close(fd);
        if (!filled)
            throw std::system_error(error, std::generic_category(), "fill " + dir_.string());
    }

private:
    fs::path dir_;
    std::optional<Mount> mounted_;
};

// What QMP told of a VM that paused for its disk's host storage, each a
// line of its: the event of the write error, the machine's stop, its
// status and its disks' then; the write error again after a `cont` while
// the host had no room yet; the answer to `cont` once room was made, and
// the machine's resumption.
struct Pause {
    std::string io_error;
    std::string stop;
    std::string status;
    std::string block;
    std::string again;
    std::string cont;
    std::string resume;
};

// What the boot left of a qcow2 disk here: `qemu-img check` of its image
// after the boot, and the pause, where its VM was to pause.
struct Qcow2Record : PlaceRecord {
    Result check;
    Pause pause;
    bool watched = false;
};

// A VM that pauses for its disk's host storage, as the test watches it
// over QMP while the run goes: the write error's event, and the stop; its
// status and its disks' then; a `cont` with no room made, which retries the
// write into the same stop; then room made on the host (the filler
// removed), `cont`, and the resumption.  Each step is bounded, 30 s for
// what takes milliseconds, 300 s in all (pause_seconds); the first, by the
// boot's end as well.  Whether the boot goes on to its end.
constexpr int pause_seconds = 300;

bool watch_pause(BackgroundCommand &qemu, const fs::path &socket, const fs::path &console, int seconds,
                 const HostStore &store, Pause &pause)
{
    Qmp qmp(socket, 30, [&] { return qemu.running(); });
    // A run that does not pause ends the boot, which is then waited for no
    // longer.
    const bool seen = wait_until(
        [&] {
            pause.io_error = qmp.wait_event("BLOCK_IO_ERROR", 0);
            return !pause.io_error.empty() || init_ended(console);
        },
        seconds, [&] { return qemu.running(); });
    if (!seen || pause.io_error.empty())
        return seen;
    pause.stop = qmp.wait_event("STOP", 30);
    pause.status = qmp.execute(R"({"execute": "query-status"})", 30);
    pause.block = qmp.execute(R"({"execute": "query-block"})", 30);
    qmp.execute(R"({"execute": "cont"})", 30);
    pause.again = qmp.wait_event("BLOCK_IO_ERROR", 30);
    qmp.wait_event("STOP", 30);
    fs::remove(store.filler());
    pause.cont = qmp.execute(R"({"execute": "cont"})", 30);
    pause.resume = qmp.wait_event("RESUME", 30);
    return !pause.resume.empty();
}

// The boot's qcow2 disks' host file systems, and the case whose VM pauses
// for its disk (one a boot).  After the boot, what the disks left, seen
// from their own side: qemu's check of each image, and the ext4 in it as a
// raw image again, for its checker.
class HostStores : public Service {
public:
    HostStore &store(const std::string &name, const fs::path &dir)
    {
        auto &store = stores_[name];
        store = std::make_unique<HostStore>(dir);
        records_[name] = std::make_shared<Qcow2Record>();
        return *store;
    }
    void pause(BootPlan &plan, const std::string &name)
    {
        if (!pausing_.empty())
            throw std::logic_error("one VM pause a boot");
        pausing_ = name;
        const fs::path socket = plan.run / "qmp.sock";
        plan.qemu.insert(plan.qemu.end(), {"-qmp", "unix:" + socket.string() + ",server=on,wait=off"});
        plan.seconds += pause_seconds;
        records_.at(name)->watched = true;
        plan.watch = [this, socket, console = plan.dir / "console.log"](BackgroundCommand &qemu, int bound) {
            return watch_pause(qemu, socket, console, bound, *stores_.at(pausing_), records_.at(pausing_)->pause);
        };
    }
    void start(BootPlan &) override {}
    void after(DriversBoot &boot) override
    {
        for (const auto &[name, store] : stores_) {
            const std::string disk = store->disk().string();
            records_.at(name)->check = run_command({"qemu-img", "check", disk});
            run_checked({"qemu-img", "convert", "-O", "raw", disk, boot.host.at(name).image.string()});
            boot.host.at(name).record = records_.at(name);
        }
    }

private:
    std::map<std::string, std::unique_ptr<HostStore>> stores_;
    std::map<std::string, std::shared_ptr<Qcow2Record>> records_;
    std::string pausing_;
};

// A line of QMP's that holds each of `parts`.
testing::AssertionResult holds_each(const std::string &line, const std::vector<std::string> &parts)
{
    for (const std::string &part : parts)
        if (line.find(part) == std::string::npos)
            return testing::AssertionFailure() << "no " << part << " in: " << line;
    return testing::AssertionSuccess();
}

} // namespace

Needs Qcow2::needs() const
{
    return DiskImage::needs() + place_needs({"qemu-img"});
}

void Qcow2::prepare(const std::string &name, int seconds, BootPlan &plan) const
{
    // Its ext4 gets its inode tables and journal written here, not by the
    // guest's kernel in the background as the run goes, taking room on the
    // host that the case sets.
    const fs::path image = make_image(name, plan, {"-E", "lazy_itable_init=0,lazy_journal_init=0"});
    HostStores &stores = plan.service<HostStores>();
    const HostStore &store = stores.store(name, plan.dir / ("host-" + name));
    run_checked({"qemu-img", "convert", "-O", "qcow2", image.string(), store.disk().string()});
    // Made again from the qcow2 image after the boot, to be checked.
    fs::remove(image);
    store.leave(room_);
    const std::string device =
        plan.virtio_disk(name, store.disk(), "qcow2", werror_.empty() ? "" : ",werror=" + werror_);
    if (werror_.empty())
        stores.pause(plan, name);
    run_on(name, seconds, plan, device);
}

// What a qcow2 disk's host side saw: the image sound as qemu-img checks
// it, without a leaked cluster (status 3) or worse, however full its host
// storage was: qemu allocates no cluster that it cannot write, on this
// tmpfs.  And, where the VM was to pause, what QMP told of the pause, and
// that it was resumed.  Then its file system, as on any disk.
void Qcow2::check_host(const std::string &name, const HostSide &host) const
{
    const auto *record = dynamic_cast<const Qcow2Record *>(host.record.get());
    ASSERT_NE(record, nullptr) << "no qemu-img check of " << name;
    const Result &check = record->check;
    const std::string said = check.out.value_or("");
    EXPECT_EQ(check.exit_code, 0) << said << check.err.value_or("");
    EXPECT_EQ(said.find("No errors were found on the image.\n"), 0U) << said;
    std::printf("%s: qemu-img check: %s", name.c_str(), said.substr(said.find('\n') + 1).c_str());
    [&] {
        if (!werror_.empty()) {
            EXPECT_TRUE(record->pause.io_error.empty()) << "a pause, although werror=" << werror_;
            return;
        }
        ASSERT_TRUE(record->watched) << "no QMP watched";
        const Pause &pause = record->pause;
        std::printf("%s: paused: %s\n%s: %s\n", name.c_str(), pause.io_error.c_str(), name.c_str(),
                    pause.status.c_str());
        // The first failure alone, where the VM did not pause at all.
        ASSERT_TRUE(
            holds_each(pause.io_error, {"\"event\": \"BLOCK_IO_ERROR\"", "\"device\": \"" + name + "\"",
                                        "\"operation\": \"write\"", "\"action\": \"stop\"", "\"nospace\": true"}));
        EXPECT_TRUE(holds_each(pause.stop, {"\"event\": \"STOP\""}));
        EXPECT_TRUE(holds_each(pause.status, {"\"status\": \"io-error\"", "\"running\": false"}));
        EXPECT_TRUE(holds_each(pause.block, {"\"device\": \"" + name + "\"", "\"io-status\": \"nospace\""}));
        EXPECT_TRUE(
            holds_each(pause.again, {"\"device\": \"" + name + "\"", "\"nospace\": true", "\"action\": \"stop\""}))
            << "a cont without room did not stop the VM again";
        EXPECT_EQ(pause.cont, R"({"return": {}})");
        EXPECT_TRUE(holds_each(pause.resume, {"\"event\": \"RESUME\""}));
    }();
    DiskImage::check_host(name, host);
}

} // namespace places
