// SPDX-License-Identifier: GPL-2.0-or-later
// The program's container image as a user runs it: loaded from the OCI
// archive that the build saved (`--target image`) into an empty podman store
// of the test's own, and run by podman with runc, with the directory to check
// mounted at /data, or with none, so that the program checks the container's
// own layer.  Each run must show, end and leave exactly what the program does
// on that storage outside a container; and the archive must hold the very
// program that the rest of the suite tests, its licence, and nothing else.
//
// Podman's storage, temporary files and configuration are all in the
// test's directory, its run state in a short one of its own; the machine's
// own (its image store in /var/lib/containers above all) must be as it was
// after every test.
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace support;

namespace {

const std::string image = LARGEFILES_IMAGE;
const fs::path archive = LARGEFILES_IMAGE_ARCHIVE;

// Where podman keeps the machine's own containers: the image store and the
// caches beside it, and its run state.
const char *const machine_state_dirs[] = {"/var/lib/containers", "/var/cache/containers", "/run/containers",
                                          "/run/libpod"};

// The entries of the machine's container directories, three levels down,
// each with its type, size and modification time: enough to see a store, a
// cache or a lock file made, changed or removed, without walking every file
// of the images a machine holds.
std::vector<std::string> machine_state()
{
    std::vector<std::string> state;
    for (const char *top : machine_state_dirs) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(top, error))) {
            state.push_back(std::string(top) + " absent");
            continue;
        }
        state.push_back(top);
        for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::file_status status = it->symlink_status(error);
            std::string entry = it->path().string() + " type " + std::to_string(static_cast<int>(status.type()));
            if (fs::is_regular_file(status))
                entry += " size " + std::to_string(it->file_size(error));
            entry += " time " + std::to_string(it->last_write_time(error).time_since_epoch().count());
            state.push_back(entry);
            if (it.depth() >= 2)
                it.disable_recursion_pending();
        }
    }
    return state;
}

// As root, podman keeps a cache of layer digests in
// /var/lib/containers/cache whatever storage it is given (loading an archive
// writes it); where it cannot make that directory, it keeps the cache in
// memory.  The test process has a mount namespace of its own (test_main.cpp),
// so /var/lib is made read-only there, and only there.
bool keep_podman_out_of_var_lib()
{
    static const bool done = mount("/var/lib", "/var/lib", nullptr, MS_BIND, nullptr) == 0 &&
                             mount(nullptr, "/var/lib", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    return done;
}

// A podman of the test's own, its storage in `dir` and its run state in a
// short directory of its own, configured as the image's build configures
// its own (packaging/podman_config.sh), with runc: crun 1.8 refuses a
// machine that mounts cgroup v1 controllers beside the v2 tree.
class Podman {
public:
    explicit Podman(const fs::path &dir) : dir_(dir)
    {
        run_checked({"bash", std::string(LARGEFILES_SOURCE_DIR) + "/packaging/podman_config.sh", dir.string(),
                     run_.path().string()});
    }

    Result operator()(const std::vector<std::string> &args, int deadline = default_deadline) const
    {
        std::vector<std::string> command = {
            "podman", "--root", (dir_ / "root").string(), "--runroot", run_root().string(), "--runtime", "runc"};
        command.insert(command.end(), args.begin(), args.end());
        RunOptions options;
        // Podman 5 (Debian 13) warns on standard error of every run that
        // cgroup v1 is deprecated, on a machine that mounts its controllers,
        // unless told not to; podman 4 has no such warning.
        options.env = {"CONTAINERS_CONF=" + (dir_ / "containers.conf").string(),
                       "CONTAINERS_STORAGE_CONF=" + (dir_ / "storage.conf").string(),
                       "TMPDIR=" + (dir_ / "tmp").string(), "PODMAN_IGNORE_CGROUPSV1_WARNING=1"};
        options.deadline = deadline;
        return run_command(command, dir_, options);
    }

    // The single line that a command prints, without its newline.
    std::string line(const std::vector<std::string> &args) const
    {
        const Result result = (*this)(args);
        const std::string out = result.out.value_or("");
        EXPECT_EQ(result.exit_code, 0) << "podman " << args.front() << ": " << result.err.value_or("");
        return out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
    }

private:
    fs::path run_root() const { return run_.path() / "run"; }

    fs::path dir_;
    ShortDir run_;
};

// Every test loads the archive into an empty store of its own, and checks
// afterwards that the machine's container state is as it was before.
class ContainerImage : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        SKIP_UNLESS_COMMAND("podman");
        SKIP_UNLESS_COMMAND("runc");
        ASSERT_TRUE(fs::is_regular_file(archive)) << archive << " is missing: `cmake --build` its build tree"
                                                  << " with `--target image` (ctest does, in container.image)";
        machine_before_ = machine_state();
        ASSERT_TRUE(keep_podman_out_of_var_lib()) << "bind-mounting /var/lib read-only: " << std::strerror(errno);
        podman_.emplace(store_.path());
        const Result loaded = podman()({"load", "--quiet", "--input", archive.string()});
        ASSERT_EQ(loaded.exit_code, 0) << loaded.err.value_or("");
        ASSERT_EQ(loaded.out, "Loaded image: " + image + "\n");
    }

    void TearDown() override
    {
        if (!podman_)
            return;
        // Whatever a failed test left mounted, so that its store can go.
        podman()({"umount", "--all"});
        podman()({"image", "umount", "--all"});
        EXPECT_EQ(machine_state(), machine_before_) << "podman changed the machine's own container state";
    }

    const Podman &podman() const { return *podman_; }

private:
    std::vector<std::string> machine_before_;
    TempDir store_;
    std::optional<Podman> podman_;
};

// Where a run in a container makes its file: a directory of the test's,
// bound at /data (what it leaves is looked at there); the container's own
// /data (its layer over the image, or the image itself when the container
// is read-only: looked at in the container's file system); or a tmpfs at
// /data, which goes with the container: what it left cannot be looked at,
// but the container must have had it at /data, and its layer under the
// tmpfs must have been left alone.
enum class Place { bound_dir, container_root, tmpfs };

// How a container places the directory the program checks, /data: its
// podman run options, where "DIR" stands for a fresh directory of the test's.
struct RunCase {
    std::string name;
    Place place;
    std::vector<std::string> options;
    Outcome outcome;
};

std::ostream &operator<<(std::ostream &out, const RunCase &c)
{
    return out << c.name;
}

class ContainerRun : public ContainerImage, public testing::WithParamInterface<RunCase> {};

TEST_P(ContainerRun, EndsAsOnTheStorageAtData)
{
    const RunCase &c = GetParam();
    TempDir dir;
    // The program's deadline is podman's to keep, which kills the container
    // then; podman itself gets a minute more to end, and the test's checks
    // of the machine's container state still come before CTest's timeout.
    std::vector<std::string> args = {
        "run", "--name", c.name, "--network=none", "--pull=never", "--timeout=" + std::to_string(default_deadline)};
    for (std::string option : c.options) {
        if (option.rfind("DIR", 0) == 0)
            option.replace(0, 3, dir.path().string());
        args.push_back(option);
    }
    args.push_back(image);
    // A run that passes in the test's directory makes its file there and
    // removes it, which moves the directory's time on: proof that it ran
    // there, and not in some other directory that it left as empty.
    const fs::file_time_type set_back = fs::last_write_time(dir.path()) - std::chrono::hours(1);
    fs::last_write_time(dir.path(), set_back);

    // What the run left where it ran, or, on a tmpfs, in the container's
    // own /data below it, which must be untouched; the container's file
    // system stays mounted until the checks are done.
    bool mounted = false;
    const auto left = [&]() -> LeftBehind {
        if (c.place == Place::bound_dir)
            return left_in(dir.path());
        const fs::path root = podman().line({"mount", c.name});
        mounted = !root.empty();
        if (!mounted)
            return LeftBehind{"container " + c.name, {}, {}, {}, "its file system could not be mounted"};
        return left_in(root / "data");
    };
    const auto run = [&] { return podman()(args, default_deadline + 60); };
    const std::optional<Result> result = expect_run(c.outcome, run, left);
    if (mounted)
        podman().line({"umount", c.name});
    if (result && c.place == Place::bound_dir && c.outcome.status == 0) {
        EXPECT_GT(fs::last_write_time(dir.path()), set_back) << "the run made no file in " << dir.path();
    }
    if (c.place != Place::bound_dir) {
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << "the container wrote into " << dir.path();
    }
    if (c.place == Place::tmpfs) {
        EXPECT_EQ(podman().line({"container", "inspect", "--format",
                                 "{{range $dir, $options := .HostConfig.Tmpfs}}{{$dir}};{{end}}", c.name}),
                  "/data;")
            << "the container had no tmpfs at /data";
    }
    podman().line({"rm", c.name});
}

const Outcome read_only = refused_at_open("open() failed: Read-only file system\n");

INSTANTIATE_TEST_SUITE_P(
    Podman, ContainerRun,
    testing::Values(RunCase{"BindMount", Place::bound_dir, {"--volume", "DIR:/data"}, passes()},
                    RunCase{"ReadOnlyBindMount", Place::bound_dir, {"--volume", "DIR:/data:ro"}, read_only},
                    RunCase{
                        "Tmpfs", Place::tmpfs, {"--mount", "type=tmpfs,destination=/data,tmpfs-size=64m"}, passes()},
                    RunCase{"ContainerLayer", Place::container_root, {}, passes()},
                    RunCase{"ReadOnlyImage", Place::container_root, {"--read-only"}, read_only}),
    case_name<RunCase>);

// The archive, loaded back: the store holds its one image, named for the
// version, whose root holds the program tested, byte for byte, its licence
// and the empty /data; the program is its entry point, with no arguments,
// in /data; and its labels say what it is, under which licence, of which
// version and source revision.
TEST_F(ContainerImage, ArchiveHoldsTheProgramTestedAndItsLicence)
{
    EXPECT_EQ(podman().line({"images", "--format", "{{.Repository}}:{{.Tag}}"}), image);

    const fs::path root = podman().line({"image", "mount", image});
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(entries(root), (std::vector<std::string>{"LICENSE", "data", "test_largefiles"}));
    EXPECT_TRUE(file_holds(root / "test_largefiles", read_file(program_path(), 16 << 20)));
    EXPECT_TRUE(file_holds(root / "LICENSE", read_file(fs::path(LARGEFILES_SOURCE_DIR) / "LICENSE")));
    EXPECT_TRUE(fs::is_directory(root / "data"));
    EXPECT_EQ(entries(root / "data"), std::vector<std::string>{});
    podman().line({"image", "umount", image});

    const std::string label = "{{index .Config.Labels \"org.opencontainers.image.";
    EXPECT_EQ(podman().line({"image", "inspect", "--format",
                             "{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{.Config.WorkingDir}}", image}),
              "[\"/test_largefiles\"] null /data");
    EXPECT_EQ(podman().line({"image", "inspect", "--format",
                             label + "title\"}}\n" + label + "description\"}}\n" + label + "licenses\"}}\n" + label +
                                 "version\"}}",
                             image}),
              std::string("test_largefiles\n") + LARGEFILES_DESCRIPTION + "\nGPL-2.0-or-later\n" + LARGEFILES_VERSION);

    // The revision where the source is a git checkout: its commit, marked
    // "-dirty" when its tracked files differ from it.
    const std::string revision = podman().line({"image", "inspect", "--format", label + "revision\"}}", image});
    const Result head = find_command("git").empty()
                            ? Result{}
                            : run_command({"git", "-C", LARGEFILES_SOURCE_DIR, "rev-parse", "--verify", "HEAD"});
    if (head.exit_code == 0) {
        const std::string commit = head.out.value_or("").substr(0, 40);
        EXPECT_TRUE(revision == commit || revision == commit + "-dirty") << revision << " is not " << commit;
    } else {
        EXPECT_EQ(revision, "");
    }
}

} // namespace
