// SPDX-License-Identifier: GPL-2.0-or-later
// The program's container image as a user runs it: loaded from the OCI
// archive that the build saved (`--target image`) into an empty store of
// the test's own, of podman (with runc) or of Docker Engine, and run there
// with the directory to check mounted at /data, or with none, so that the
// program checks the container's own layer.  Each run must show, end and
// leave exactly what the program does on that storage outside a
// container; a run that the engine refuses (a directory or an image that
// is not there) must say so, and run nothing; and the archive must hold
// the very program that the rest of the suite tests, its licence, and
// nothing else.
//
// The engines' storage, temporary files and configuration are all in the
// test's directory, their run state in a short one of their own; the
// machine's own (its image stores in /var/lib/containers and
// /var/lib/docker above all, /etc/docker, /run) must be as it was after
// every test.
#include "support/expected_run.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/readme.h"
#include "support/storage_daemons.h"
#include "support/unavailable.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace support;

namespace {

// Google Test prints each case of a table by its name (support/expected_run.h).
using support::cases::operator<<;

const std::string image = LARGEFILES_IMAGE;
const fs::path archive = LARGEFILES_IMAGE_ARCHIVE;

// Where podman and Docker keep the machine's own containers: the image
// stores and the caches beside them, Docker's configuration and key, and
// their run state and sockets.
const char *const machine_state_dirs[] = {
    "/var/lib/containers", "/var/cache/containers", "/run/containers", "/run/libpod",     "/var/lib/docker",
    "/var/lib/containerd", "/etc/docker",           "/run/docker",     "/run/containerd", "/run/docker.sock"};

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
// so /var/lib is made read-only there, and only there; the dockerd that a
// test starts inherits it.
bool keep_podman_out_of_var_lib()
{
    static const bool done = mount("/var/lib", "/var/lib", nullptr, MS_BIND, nullptr) == 0 &&
                             mount(nullptr, "/var/lib", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    return done;
}

// A container engine of the test's own, with its image store in `dir`:
// what the cases run it with, and how they look at what a container left.
class Engine {
public:
    virtual ~Engine() = default;

    // Runs the engine's command with `args`.
    virtual Result operator()(const std::vector<std::string> &args, int deadline = default_deadline) const = 0;

    // The single line that a command prints, without its newline.
    std::string line(const std::vector<std::string> &args) const
    {
        const Result result = (*this)(args);
        const std::string out = result.out.value_or("");
        EXPECT_EQ(result.exit_code, 0) << args.front() << ": " << result.err.value_or("");
        return out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
    }

    // Loads the build's archive as README shows it: its result.
    virtual Result load() const = 0;
    // The options of every run beside a case's own.
    virtual std::vector<std::string> run_options() const = 0;
    // A directory that shows the file system of container `name`, which
    // has ended, at its root, or "" when none can; released with
    // release_root().
    virtual fs::path container_root(const std::string &name) const = 0;
    virtual void release_root(const std::string &name) const = 0;
    // The `container inspect` format that shows each tmpfs mount's
    // directory followed by ";".
    virtual std::string tmpfs_format() const = 0;
    // What the engine's client ends the first line of a report with.
    virtual std::string report_end() const { return ""; }
    // Undoes what a failed test left, and stops what the engine started:
    // the test fails for what stays behind.
    virtual void finish() = 0;
};

// Podman, its storage in `dir` and its run state in a short directory of
// its own, configured as the image's build configures its own
// (packaging/podman_config.sh), with runc: crun 1.8 refuses a machine that
// mounts cgroup v1 controllers beside the v2 tree.
class Podman : public Engine {
public:
    explicit Podman(const fs::path &dir) : dir_(dir)
    {
        run_checked({"bash", std::string(LARGEFILES_SOURCE_DIR) + "/packaging/podman_config.sh", dir.string(),
                     run_.path().string()});
    }

    Result operator()(const std::vector<std::string> &args, int deadline = default_deadline) const override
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

    Result load() const override { return (*this)({"load", "--quiet", "--input", archive.string()}); }

    // The program's deadline is podman's to keep, which kills the
    // container then.
    std::vector<std::string> run_options() const override { return {"--timeout=" + std::to_string(default_deadline)}; }

    fs::path container_root(const std::string &name) const override { return line({"mount", name}); }
    void release_root(const std::string &name) const override { line({"umount", name}); }

    std::string tmpfs_format() const override
    {
        return "{{range $dir, $options := .HostConfig.Tmpfs}}{{$dir}};{{end}}";
    }

    void finish() override
    {
        (*this)({"umount", "--all"});
        (*this)({"image", "umount", "--all"});
    }

private:
    fs::path run_root() const { return run_.path() / "run"; }

    fs::path dir_;
    ShortDir run_;
};

// The commands of README that load the archive into Docker Engine, with
// ARCHIVE, DOCKER_ARCHIVE and IMAGE for the archive, a Docker archive made
// of it and the image's name: the OCI archive itself, which only
// containerd's image store takes, or the Docker archive that skopeo makes
// of it, which any store takes.
const std::vector<std::string> docker_loads_oci_archive = {"docker load -i ARCHIVE"};
const std::vector<std::string> docker_loads_through_skopeo = {
    "skopeo copy oci-archive:ARCHIVE docker-archive:DOCKER_ARCHIVE:IMAGE", "docker load -i DOCKER_ARCHIVE"};

// What differs between the releases of Docker Engine that the tests meet,
// from the major version `since` on: dockerd's configuration (its
// daemon.json), how the archive is loaded, and what the client ends the
// first line of its report with.  Docker 20.10 (Debian 12's) stores images
// with its graph driver, which cannot load an OCI archive (`open
// .../blobs/json: no such file or directory`).  Docker 26.1 (Debian 13's)
// cannot either with that store, its default; with containerd's image
// store it loads it, and ends a report's line with a period.
struct DockerRelease {
    int since;
    std::string daemon_json;
    const std::vector<std::string> *loading;
    std::string report_end;
};
const DockerRelease docker_releases[] = {
    {0, "", &docker_loads_through_skopeo, ""},
    {26, R"({"features": {"containerd-snapshotter": true}})", &docker_loads_oci_archive, "."},
};

// The row of the Docker installed here.
const DockerRelease &docker_release()
{
    static const int major = std::atoi(installed_version("docker.io").c_str());
    const DockerRelease *found = &docker_releases[0];
    for (const DockerRelease &release : docker_releases)
        if (release.since <= major)
            found = &release;
    return *found;
}

// `text` with `names` put in for the words that stand for them (ARCHIVE,
// DIR...), where they start it or follow a space, a colon or "=".
std::string named(std::string text, const std::vector<std::pair<std::string, std::string>> &names)
{
    for (const auto &[stands, name] : names) {
        for (std::size_t at = 0; (at = text.find(stands, at)) != std::string::npos;) {
            if (at == 0 || std::string(" :=").find(text[at - 1]) != std::string::npos) {
                text.replace(at, stands.size(), name);
                at += name.size();
            } else {
                at += stands.size();
            }
        }
    }
    return text;
}

// The names that README's loading commands show: the archive and the
// Docker archive made of it by their file names, and the image.
std::vector<std::pair<std::string, std::string>> loading_names(const fs::path &dir)
{
    std::string docker_archive = archive.filename().string();
    docker_archive.replace(docker_archive.rfind(".oci.tar"), 8, ".docker.tar");
    return {{"DOCKER_ARCHIVE", dir.empty() ? docker_archive : (dir / docker_archive).string()},
            {"ARCHIVE", dir.empty() ? archive.filename().string() : archive.string()},
            {"IMAGE", image}};
}

// The processes whose command line names `dir`, "PID: COMMAND" each.
std::vector<std::string> processes_naming(const fs::path &dir)
{
    std::vector<std::string> found;
    for (const pid_t id : process_ids()) {
        const std::string pid = std::to_string(id);
        // A process may end meanwhile: it names nothing then.
        std::ifstream cmdline("/proc/" + pid + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(dir.string()) != std::string::npos)
            found.push_back(pid + ": " + command);
    }
    return found;
}

// Docker Engine of the test's own: dockerd with its data root, exec root,
// pid file and socket in a short directory of its own, in a mount
// namespace of its own with a tmpfs on /run and that directory's etc/ on
// /etc/docker (else dockerd 20.10 writes /etc/docker/key.json and
// /run/docker/plugins of the machine's), and in a network namespace of its
// own, without iptables rules or a bridge, so that nothing of the
// machine's network changes; its containers run without a network.  It
// is stopped by its pid (its containerd ends with it), and nothing that
// names its directory may run afterwards.
class Docker : public Engine {
public:
    explicit Docker(const fs::path &dir) : dir_(dir)
    {
        const fs::path state = state_.path();
        fs::create_directories(state / "etc");
        if (!docker_release().daemon_json.empty())
            write_file(state / "etc" / "daemon.json", docker_release().daemon_json + "\n");
        const std::string script = "set -e\n"
                                   "mount -t tmpfs -o mode=755 tmpfs /run\n"
                                   "mount --bind \"$1/etc\" /etc/docker\n"
                                   "exec dockerd --data-root \"$1/root\" --exec-root \"$1/exec\" "
                                   "--pidfile \"$1/docker.pid\" -H \"unix://$1/docker.sock\" "
                                   "--iptables=false --ip6tables=false --ip-forward=false --bridge=none";
        const auto ready = [this, state] {
            return fs::exists(state / "docker.sock") && (*this)({"version"}, 30).exit_code == 0;
        };
        dockerd_.emplace(start_ready(
            "dockerd",
            {"unshare", "--mount", "--propagation", "slave", "--net", "sh", "-c", script, "sh", state.string()},
            state / "dockerd.log", Readiness(ready, 60), {}, Ownership{false, SIGTERM}));
    }

    Result operator()(const std::vector<std::string> &args, int deadline = default_deadline) const override
    {
        std::vector<std::string> command = {"docker"};
        command.insert(command.end(), args.begin(), args.end());
        RunOptions options;
        options.env = {"DOCKER_HOST=unix://" + (state_.path() / "docker.sock").string(),
                       "DOCKER_CONFIG=" + (state_.path() / "cli").string()};
        options.deadline = deadline;
        return run_command(command, dir_, options);
    }

    // README's commands for the Docker installed here, each but the last
    // one a step that must succeed.
    Result load() const override
    {
        Result result;
        for (const std::string &command : *docker_release().loading) {
            std::vector<std::string> words;
            std::istringstream parts(named(command, loading_names(dir_)));
            for (std::string word; parts >> word;)
                words.push_back(word);
            if (words.front() == "docker") {
                result = (*this)(std::vector<std::string>(words.begin() + 1, words.end()));
            } else {
                RunOptions options;
                options.env = {"TMPDIR=" + dir_.string()};
                result = run_checked(words, dir_, options);
            }
        }
        return result;
    }

    // Docker keeps no deadline of a run: a run that outlives the test's
    // goes with dockerd (finish()).
    std::vector<std::string> run_options() const override { return {}; }

    // Docker mounts a container's file system only while it runs, and in
    // dockerd's mount namespace: its /data is copied out of it instead.
    fs::path container_root(const std::string &name) const override
    {
        const fs::path root = dir_ / ("copy-of-" + name);
        fs::create_directories(root);
        const Result copied = (*this)({"cp", name + ":/data", root.string()});
        EXPECT_EQ(copied.exit_code, 0) << "docker cp: " << copied.err.value_or("");
        return copied.exit_code == 0 ? root : fs::path();
    }
    void release_root(const std::string &name) const override { fs::remove_all(dir_ / ("copy-of-" + name)); }

    std::string report_end() const override { return docker_release().report_end; }

    std::string tmpfs_format() const override
    {
        return "{{range .HostConfig.Mounts}}{{if eq .Type \"tmpfs\"}}{{.Target}};{{end}}{{end}}";
    }

    void finish() override
    {
        if (!dockerd_)
            return;
        dockerd_->stop();
        dockerd_.reset();
        // A container's shim outlives a containerd killed in the midst of
        // stopping its containers: anything left is killed by its pid.
        const std::vector<std::string> left = processes_naming(state_.path());
        EXPECT_EQ(left, std::vector<std::string>{}) << "left running after dockerd stopped";
        for (const std::string &process : left)
            kill(std::atoi(process.c_str()), SIGKILL);
    }

    ~Docker() override { finish(); }

private:
    fs::path dir_;
    ShortDir state_;
    std::optional<BackgroundCommand> dockerd_;
};

enum class EngineKind { podman, docker };

// Every test loads the archive into an empty store of its own engine's,
// and checks afterwards that the machine's container state is as it was
// before.
class ContainerImage : public testing::Test {
protected:
    virtual EngineKind engine_kind() const { return EngineKind::podman; }

    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        const bool docker = engine_kind() == EngineKind::docker;
        for (const char *command : docker ? std::vector<const char *>{"dockerd", "docker", "skopeo", "unshare"}
                                          : std::vector<const char *>{"podman", "runc"}) {
            SKIP_UNLESS_COMMAND(command);
        }
        ASSERT_TRUE(fs::is_regular_file(archive)) << archive << " is missing: `cmake --build` its build tree"
                                                  << " with `--target image` (ctest does, in container.image)";
        if (docker) {
            ASSERT_TRUE(fs::is_directory("/etc/docker")) << "no /etc/docker to bind dockerd's own over";
        }
        machine_before_ = machine_state();
        ASSERT_TRUE(keep_podman_out_of_var_lib()) << "bind-mounting /var/lib read-only: " << std::strerror(errno);
        if (docker)
            engine_ = std::make_unique<Docker>(store_.path());
        else
            engine_ = std::make_unique<Podman>(store_.path());
        const Result loaded = engine().load();
        ASSERT_EQ(loaded.exit_code, 0) << loaded.err.value_or("");
        ASSERT_EQ(loaded.out, "Loaded image: " + image + "\n");
    }

    void TearDown() override
    {
        if (!engine_)
            return;
        // Whatever a failed test left mounted or running, so that its
        // store can go.
        engine_->finish();
        EXPECT_EQ(machine_state(), machine_before_) << "the engine changed the machine's own container state";
    }

    Engine &engine() const { return *engine_; }

private:
    std::vector<std::string> machine_before_;
    TempDir store_;
    std::unique_ptr<Engine> engine_;
};

// Where a run in a container makes its file: a directory of the test's,
// bound at /data (what it leaves is looked at there); one that does not
// exist yet, named to be bound there; the container's own /data (its
// layer over the image, or the image itself when the container is
// read-only: looked at in the container's file system); or a tmpfs at
// /data, which goes with the container: what it left cannot be looked at,
// but the container must have had it at /data, and its layer under the
// tmpfs must have been left alone.
enum class Place { bound_dir, missing_dir, container_root, tmpfs };

// How a container places the directory the program checks, /data: its
// engine and run options, where "DIR" stands for a fresh directory of the
// test's and "MISSING" for a directory in it that does not exist; and its
// row in README's table.
struct RunCase {
    std::string name;
    EngineKind engine;
    Place place;
    std::vector<std::string> options;
    Outcome outcome;
    std::string readme;
};

// The engine's options of a case, its words put in for DIR and MISSING.
std::vector<std::string> options_in(const std::vector<std::string> &options, const fs::path &dir)
{
    std::vector<std::string> words;
    for (const std::string &option : options)
        words.push_back(named(option, {{"MISSING", (dir / "missing").string()}, {"DIR", dir.string()}}));
    return words;
}

// A case on the engine that it names.
template <class Case> class EngineCase : public ContainerImage, public testing::WithParamInterface<Case> {
protected:
    EngineKind engine_kind() const override { return this->GetParam().engine; }
};

// The engine's command that runs the image with `options` of a case after
// `first` (--name NAME, --rm), without a network, and never pulling it.
std::vector<std::string> run_args(const Engine &engine, std::vector<std::string> first,
                                  const std::vector<std::string> &options, const fs::path &dir)
{
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), first.begin(), first.end());
    args.insert(args.end(), {"--network=none", "--pull=never"});
    for (const std::string &option : engine.run_options())
        args.push_back(option);
    for (const std::string &option : options_in(options, dir))
        args.push_back(option);
    args.push_back(image);
    return args;
}

using ContainerRun = EngineCase<RunCase>;

TEST_P(ContainerRun, EndsAsOnTheStorageAtData)
{
    const RunCase &c = GetParam();
    TempDir dir;
    // The engine gets a minute more than the program's deadline to end,
    // and the test's checks of the machine's container state still come
    // before CTest's timeout.
    const std::vector<std::string> args = run_args(engine(), {"--name", c.name}, c.options, dir.path());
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
        if (c.place == Place::missing_dir)
            return left_in(dir.path() / "missing");
        const fs::path root = engine().container_root(c.name);
        mounted = !root.empty();
        if (!mounted)
            return LeftBehind{"container " + c.name, {}, {}, {}, "its file system could not be mounted"};
        return left_in(root / "data");
    };
    const auto run = [&] { return engine()(args, default_deadline + 60); };
    const std::optional<Result> result = expect_run(c.outcome, run, left);
    if (mounted)
        engine().release_root(c.name);
    if (result && c.place == Place::bound_dir && c.outcome.status == 0) {
        EXPECT_GT(fs::last_write_time(dir.path()), set_back) << "the run made no file in " << dir.path();
    }
    if (c.place == Place::missing_dir) {
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"missing"});
    } else if (c.place != Place::bound_dir) {
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << "the container wrote into " << dir.path();
    }
    if (c.place == Place::tmpfs) {
        EXPECT_EQ(engine().line({"container", "inspect", "--format", engine().tmpfs_format(), c.name}), "/data;")
            << "the container had no tmpfs at /data";
    }
    engine().line({"rm", c.name});
}

const Outcome read_only = refused_at_open("open() failed: Read-only file system\n");

// README's rows of the cases.
const std::string bound_row = "a directory bound at `/data` (`-v DIR:/data`)";
const std::string bound_read_only_row = "the same, read-only (`-v DIR:/data:ro`)";
const std::string tmpfs_row = "a tmpfs (`--mount type=tmpfs,destination=/data,tmpfs-size=64m`)";
const std::string layer_row = "the container's own layer (no mount)";
const std::string read_only_image_row = "a read-only container (`--read-only`)";
const std::string missing_row = "Docker: a directory that does not exist (`-v DIR:/data`)";

// The options of the mounts at /data.
const std::vector<std::string> bind = {"--volume", "DIR:/data"};
const std::vector<std::string> bind_read_only = {"--volume", "DIR:/data:ro"};
const std::vector<std::string> tmpfs = {"--mount", "type=tmpfs,destination=/data,tmpfs-size=64m"};

const std::vector<RunCase> run_cases = {
    {"BindMount", EngineKind::podman, Place::bound_dir, bind, passes(), bound_row},
    {"ReadOnlyBindMount", EngineKind::podman, Place::bound_dir, bind_read_only, read_only, bound_read_only_row},
    {"Tmpfs", EngineKind::podman, Place::tmpfs, tmpfs, passes(), tmpfs_row},
    {"ContainerLayer", EngineKind::podman, Place::container_root, {}, passes(), layer_row},
    {"ReadOnlyImage", EngineKind::podman, Place::container_root, {"--read-only"}, read_only, read_only_image_row},
    {"BindMount", EngineKind::docker, Place::bound_dir, bind, passes(), bound_row},
    {"ReadOnlyBindMount", EngineKind::docker, Place::bound_dir, bind_read_only, read_only, bound_read_only_row},
    {"Tmpfs", EngineKind::docker, Place::tmpfs, tmpfs, passes(), tmpfs_row},
    {"ContainerLayer", EngineKind::docker, Place::container_root, {}, passes(), layer_row},
    {"ReadOnlyImage", EngineKind::docker, Place::container_root, {"--read-only"}, read_only, read_only_image_row},
    // Docker's -v makes a directory that does not exist (empty, as root)
    // and binds it: the run passes there.
    {"MissingDirectory", EngineKind::docker, Place::missing_dir, {"--volume", "MISSING:/data"}, passes(), missing_row},
};

std::vector<RunCase> run_cases_of(EngineKind engine)
{
    std::vector<RunCase> cases;
    std::copy_if(run_cases.begin(), run_cases.end(), std::back_inserter(cases),
                 [&](const RunCase &c) { return c.engine == engine; });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Podman, ContainerRun, testing::ValuesIn(run_cases_of(EngineKind::podman)), case_name<RunCase>);
INSTANTIATE_TEST_SUITE_P(Docker, ContainerRun, testing::ValuesIn(run_cases_of(EngineKind::docker)), case_name<RunCase>);

// A run that the engine refuses before the program starts: its options
// (DIR and MISSING as above), whether the image is removed first, and the
// first line of the engine's report (MISSING and IMAGE put in, and the end
// that the engine's client gives it), which ends
// with status 125 and prints nothing on standard output; the missing
// directory stays missing.
struct RefusalCase {
    std::string name;
    EngineKind engine;
    std::vector<std::string> options;
    bool image_removed;
    std::string report;
};

using ContainerRefusal = EngineCase<RefusalCase>;

TEST_P(ContainerRefusal, ReportsWithoutARun)
{
    const RefusalCase &c = GetParam();
    TempDir dir;
    if (c.image_removed)
        engine().line({"rmi", image});
    const Result result = engine()(run_args(engine(), {"--rm"}, c.options, dir.path()));
    EXPECT_EQ(result.out, "");
    const std::string err = result.err.value_or("");
    EXPECT_EQ(err.substr(0, err.find('\n')),
              named(c.report, {{"MISSING", (dir.path() / "missing").string()}, {"IMAGE", image}}) +
                  engine().report_end())
        << err;
    EXPECT_EQ(result.exit_code, 125);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Podman, ContainerRefusal,
    testing::Values(RefusalCase{"MissingDirectory",
                                EngineKind::podman,
                                {"--volume", "MISSING:/data"},
                                false,
                                "Error: statfs MISSING: no such file or directory"},
                    RefusalCase{"ImageNotLoaded", EngineKind::podman, {}, true, "Error: IMAGE: image not known"}),
    case_name<RefusalCase>);
INSTANTIATE_TEST_SUITE_P(
    Docker, ContainerRefusal,
    testing::Values(RefusalCase{"MissingBindSource",
                                EngineKind::docker,
                                {"--mount", "type=bind,source=MISSING,target=/data"},
                                false,
                                "docker: Error response from daemon: invalid mount config for type \"bind\": bind "
                                "source path does not exist: MISSING"},
                    RefusalCase{"ImageNotLoaded",
                                EngineKind::docker,
                                {},
                                true,
                                "docker: Error response from daemon: No such image: IMAGE"}),
    case_name<RefusalCase>);

// The archive, loaded back: the store holds its one image, named for the
// version, whose root holds the program tested, byte for byte, its licence
// and the empty /data; the program is its entry point, with no arguments,
// in /data; and its labels say what it is, under which licence, of which
// version and source revision.
TEST_F(ContainerImage, ArchiveHoldsTheProgramTestedAndItsLicence)
{
    EXPECT_EQ(engine().line({"images", "--format", "{{.Repository}}:{{.Tag}}"}), image);

    const fs::path root = engine().line({"image", "mount", image});
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(entries(root), (std::vector<std::string>{"LICENSE", "data", "test_largefiles"}));
    EXPECT_TRUE(file_holds(root / "test_largefiles", read_file(program_path(), 16 << 20)));
    EXPECT_TRUE(file_holds(root / "LICENSE", read_file(fs::path(LARGEFILES_SOURCE_DIR) / "LICENSE")));
    EXPECT_TRUE(fs::is_directory(root / "data"));
    EXPECT_EQ(entries(root / "data"), std::vector<std::string>{});
    engine().line({"image", "umount", image});

    const std::string label = "{{index .Config.Labels \"org.opencontainers.image.";
    EXPECT_EQ(engine().line({"image", "inspect", "--format",
                             "{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{.Config.WorkingDir}}", image}),
              "[\"/test_largefiles\"] null /data");
    EXPECT_EQ(engine().line({"image", "inspect", "--format",
                             label + "title\"}}\n" + label + "description\"}}\n" + label + "licenses\"}}\n" + label +
                                 "version\"}}",
                             image}),
              std::string("test_largefiles\n") + LARGEFILES_DESCRIPTION + "\nGPL-2.0-or-later\n" + LARGEFILES_VERSION);

    // The revision where the source is a git checkout: its commit, marked
    // "-dirty" when its tracked files differ from it.
    const std::string revision = engine().line({"image", "inspect", "--format", label + "revision\"}}", image});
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

// README's table of the runs in a container shows each case's outcome,
// and its commands that load the archive into Docker are those that the
// tests run.  Needs no engine: it reads README only.
TEST(ReadmeRows, MatchTheCases)
{
    std::vector<ReadmeCase> cases;
    add_readme_cases(cases, run_cases);
    EXPECT_TRUE(readme_rows_match("tests/container_test.cpp", cases));
    std::vector<std::string> commands;
    for (const auto *loading : {&docker_loads_oci_archive, &docker_loads_through_skopeo})
        for (const std::string &command : *loading)
            commands.push_back(named(command, loading_names("")));
    EXPECT_TRUE(readme_shows_commands(commands));
}

} // namespace
