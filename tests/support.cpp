// SPDX-License-Identifier: GPL-2.0-or-later
#include "support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

// Builds argument and environment lists, runs them as child processes, natively or under an
// emulator, and turns captured streams, exit states and files into values a test can compare.
// Paths and signal settings sit in file-level variables, so the setters must run before the
// functions that read them. A program run goes through run_executable(), which adds wrapper and
// emulator arguments, then run_command(), which captures and reaps, then spawn(), which forks and
// execs; background commands share spawn() but write to a log file. The emulator probe runs at
// most once successfully, and its cached finding decides which output a full run should show.
extern char **environ;

namespace support {

static std::string program;
static std::string fault_injector;
static std::string emulator;
static std::string target_libraries;
static std::string probe;
// Until set_target_signals() is called, the target is taken to number SIGBUS as this machine does.
static int sigbus = SIGBUS;
static bool emulator_reports = true;

void set_program(const std::string &program_path, const std::string &fault_injector_path)
{
    program = program_path;
    fault_injector = fault_injector_path;
}

// An empty string counts as not given, and the message is built from the option name, as in "no
// --program=PATH given". The result refers to the argument itself, so the argument has to outlive
// it; the callers pass file-level variables.
static const std::string &required(const std::string &path, const char *option)
{
    if (path.empty())
        throw std::runtime_error(std::string("no ") + option + "=PATH given: run the tests through ctest");
    return path;
}

std::string program_path()
{
    return required(program, "--program");
}

std::string fault_injector_path()
{
    return required(fault_injector, "--fault-injector");
}

void set_emulation(const std::string &emulator_path, const std::string &target_libraries_dir,
                   const std::string &probe_path)
{
    emulator = emulator_path;
    target_libraries = target_libraries_dir;
    probe = probe_path;
}

std::string emulator_path()
{
    // Not passed through required(): an empty path is a valid setting here and is what emulated()
    // tests for.
    return emulator;
}

bool emulated()
{
    return !emulator.empty();
}

std::string probe_path()
{
    return required(probe, "--probe");
}

void set_target_signals(int target_sigbus, bool emulator_reports_signals)
{
    sigbus = target_sigbus;
    emulator_reports = emulator_reports_signals;
}

int target_sigbus()
{
    return sigbus;
}

bool emulator_reports_signals()
{
    return emulator_reports;
}

// Up to `count` bytes from the start of the open file `fd`.
static std::string read_start(int fd, std::size_t count)
{
    std::string text(count, '\0');
    // pread() may return fewer bytes than asked, so the loop goes on until the count is reached,
    // the file ends or a read fails. In the last two cases the text is cut to what arrived, and
    // callers see a short result instead of an error.
    std::size_t done = 0;
    while (done < count) {
        // Reading at an explicit offset leaves the descriptor's own position alone, so a capture
        // file whose position the child has moved to its end needs no rewinding.
        const ssize_t got = pread(fd, text.data() + done, count - done, static_cast<off_t>(done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

// An open descriptor of `path` and its size, closed with the object.
class OpenFile {
public:
    // A failed open does not throw. The size stays 0 and fstat() is skipped, which leaves the
    // errno of open() for the caller to report after checking is_open().
    explicit OpenFile(const fs::path &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat status = {};
        if (fd_ >= 0 && fstat(fd_, &status) == 0)
            size_ = static_cast<std::uintmax_t>(status.st_size);
    }
    ~OpenFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uintmax_t size() const { return size_; }

private:
    int fd_;
    std::uintmax_t size_ = 0;
};

bool program_is_32_bit()
{
    const OpenFile file(program_path());
    // Five bytes are just enough to reach index 4, the class byte of an ELF header. If the file
    // cannot be opened, the read on descriptor -1 fails, the header comes back empty and the
    // answer is false.
    const std::string header = read_start(file.fd(), 5);
    return header.size() == 5 && header[4] == 1; // ELFCLASS32
}

bool program_is_big_endian()
{
    const OpenFile file(program_path());
    const std::string header = read_start(file.fd(), 6);
    return header.size() == 6 && header[5] == 2; // ELFDATA2MSB
}

fs::path data_path(const std::string &name)
{
    return fs::path(LARGEFILES_TEST_DATA) / name;
}

// What a captured stream holds, up to 64 KiB: a passing run narrates about
// 2 KiB, and a wrong program writing without end must not fill the test's
// memory.  A longer capture is cut, with a note of its real length.
static std::string read_captured(int fd)
{
    constexpr std::size_t limit = 1 << 16;
    struct stat status = {};
    fstat(fd, &status);
    const auto size = static_cast<std::size_t>(status.st_size);
    // Only the part up to the limit is read into memory; the size from fstat() still gives the
    // full length for the note.
    std::string text = read_start(fd, std::min(size, limit));
    if (size > limit)
        text += "\n[cut: " + std::to_string(size) + " bytes in all]\n";
    return text;
}

// Runs `executable` in `dir` as run_program() runs the program: under the
// emulator if there is one.  The emulator hands a preloaded library on to
// the program's loader (-E); in the environment it would be its own.
static Result run_executable(const std::string &executable, const fs::path &dir, const RunOptions &options)
{
    // A copy, because the preload entries are taken out of the environment below while the
    // caller's options stay unchanged.
    RunOptions run = options;
    // The command line is built in a fixed order: wrapper, emulator, its -L and -E options,
    // executable, program arguments. The emulator's options must come before the executable, since
    // what follows that belongs to the program.
    std::vector<std::string> argv = options.wrapper;
    if (emulated()) {
        argv.push_back(emulator);
        if (!target_libraries.empty())
            argv.insert(argv.end(), {"-L", target_libraries});
        // Entries that do not start with LD_PRELOAD= move to the front in their old order, and
        // `preload` marks the first of the others. With A=1, LD_PRELOAD=x.so, B=2 the environment
        // keeps A=1, B=2 and the command line gains -E LD_PRELOAD=x.so.
        const auto preload = std::stable_partition(run.env.begin(), run.env.end(), [](const std::string &entry) {
            return entry.rfind("LD_PRELOAD=", 0) != 0;
        });
        for (auto entry = preload; entry != run.env.end(); ++entry)
            argv.insert(argv.end(), {"-E", *entry});
        run.env.erase(preload, run.env.end());
    }
    argv.push_back(executable);
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // The arguments are already in argv; run_command() uses the remaining options for environment,
    // streams and hooks.
    return run_command(argv, dir, run);
}

Result run_program(const fs::path &dir, const RunOptions &options)
{
    return run_executable(program_path(), dir, options);
}

const ProbeFinding &emulator_finding()
{
    // The lambda runs on the first call and its result is kept for later ones. If it throws, the
    // variable stays uninitialised and the next call probes again.
    static const ProbeFinding finding = [] {
        ProbeFinding found;
        if (!emulated())
            return found;
        const TempDir dir;
        const Result result = run_executable(probe_path(), dir.path(), {});
        // Exit codes 0, 1 and 4 are the findings understood here. Anything else throws, including
        // the -1 that stands for death by a signal.
        if (result.exit_code != 0 && result.exit_code != 1 && result.exit_code != 4)
            throw std::runtime_error(
                "the emulator probe found no fault it can predict the program's run for: " + result.out + result.err);
        // The two flags are independent readings of one exit code: 1 clears only `faithful`, 4
        // clears only `maps_a_chunk`, and 0 leaves both true.
        found.faithful = result.exit_code != 1;
        found.maps_a_chunk = result.exit_code != 4;
        found.report = result.out;
        return found;
    }();
    return finding;
}

std::string emulator_limit()
{
    const ProbeFinding &finding = emulator_finding();
    if (finding.maps_a_chunk)
        return "";
    // The trailing newline of the probe's line is dropped so that the reason ends cleanly in a
    // skip message.
    std::string report = finding.report;
    if (!report.empty() && report.back() == '\n')
        report.pop_back();
    return "the emulator cannot run this case: " + report;
}

Expected expected_full_run()
{
    const std::string passing_run = read_file(data_path("passing_run.txt"));
    if (emulator_finding().faithful)
        return {passing_run, "", 0, {}};
    // at(4, 11) is 3 + 12 * 4 + 11 = 62, so the expected output is the first 62 lines of the
    // recorded passing run, followed on standard error by the mismatch message.
    return {first_lines(passing_run, at(4, 11)),
            "Error pread64()ing, data was wrong (was 0)\n",
            255,
            {"large_file_test.dat"}};
}

std::string find_command(const std::string &name)
{
    // A name with a slash is not searched for; it is checked as it stands, relative to the test
    // process's working directory.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = std::getenv("PATH");
    // With PATH unset the string begins with a colon, which yields an empty first entry that the
    // loop skips.
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    std::size_t start = 0;
    // For "/a:/b", of size 5, the entries are 0 to 2 and 3 to 5; `start` then becomes 6 and the
    // loop ends. When no colon is left, find() returns npos, which min() clamps to the string's
    // end.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

// Starts `command` in `dir` with its streams on the given descriptors and
// returns its process id.
static pid_t spawn(const std::vector<std::string> &command, const fs::path &dir, const RunOptions &options, int out_fd,
                   int err_fd)
{
    // exec wants arrays of writable char pointers. These local copies own the characters, so they
    // must neither change nor go away while argv points into them.
    std::vector<std::string> argv_strings = command;
    std::vector<char *> argv;
    for (auto &arg : argv_strings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char **entry = environ; *entry != nullptr; ++entry)
        env_strings.emplace_back(*entry);
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp;
    // Pointers are taken only once env_strings is complete, because growing the vector could move
    // its strings and leave earlier pointers dangling.
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    // Failures in the child end with _exit(), which skips the exit handlers and stdio buffers
    // inherited from the test process. Status 126 means the set-up failed and 127 that exec
    // failed, as in a shell.
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        // Standard input reads as empty from /dev/null. The copies dup2() makes do not carry the
        // close-on-exec flag, so they survive exec although the capture descriptors themselves
        // have it.
        if ((!dir.empty() && chdir(dir.c_str()) != 0) || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(options.merge_streams ? out_fd : err_fd, 2) < 0)
            _exit(126);
        // The file must already exist, as it is opened without O_CREAT, and a relative path is
        // resolved in `dir`. Because standard error was attached earlier, merged streams still
        // send it to the capture, not to this file.
        if (!options.stdout_path.empty()) {
            const int stdout_fd = open(options.stdout_path.c_str(), O_WRONLY);
            if (stdout_fd < 0 || dup2(stdout_fd, 1) < 0)
                _exit(126);
        }
        // Nothing of the test process leaks into the child: its first new
        // descriptor is 3, as when a user starts it from a shell, unless
        // the test closes one of the standard three.
        close_range(3, ~0U, 0);
        // Done after all the redirections, since an open() made after these closes could be given
        // one of the freed standard numbers.
        for (const int fd : options.closed)
            close(fd);
        // The hook sees the final working directory and streams, and whatever process state it
        // sets up carries over into the exec.
        if (options.in_child)
            options.in_child();
        const char *file = argv[0];
        // The search for a name without a slash uses PATH from this process's environment, not
        // from envp.
        execvpe(file, argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

Result run_command(const std::vector<std::string> &command, const fs::path &dir, const RunOptions &options)
{
    // Anonymous files hold the captured streams, so nothing of the capture
    // shows up in any directory.
    const int out_fd = memfd_create("stdout", MFD_CLOEXEC);
    // Created even when the streams are merged; nothing is then attached to it, and the result's
    // `err` stays empty.
    const int err_fd = memfd_create("stderr", MFD_CLOEXEC);
    if (out_fd < 0 || err_fd < 0)
        throw std::system_error(errno, std::generic_category(), "memfd_create");

    const pid_t pid = spawn(command, dir, options, out_fd, err_fd);
    int status = 0;
    // A signal handled by the test process can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Result result;
    // Read only after the child has been reaped, so its own output is complete.
    result.out = read_captured(out_fd);
    result.err = read_captured(err_fd);
    close(out_fd);
    close(err_fd);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

pid_t start_command(const std::vector<std::string> &command, const fs::path &log, const RunOptions &options)
{
    // Opened here, before the child changes to /, so a relative log path refers to the test
    // process's directory.
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + log.string());
    RunOptions logged = options;
    // Both streams then share one open file and one write position, so they follow each other in
    // the log instead of overwriting one another.
    logged.merge_streams = true;
    const pid_t pid = spawn(command, "/", logged, log_fd, log_fd);
    // The child holds its own duplicates, so closing this copy does not end its logging.
    close(log_fd);
    return pid;
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string> &command, const fs::path &log,
                                     const RunOptions &options)
{
    RunOptions own_group = options;
    // Capturing `options` by reference works because the hook runs in the forked child, whose copy
    // of this constructor's frame is still intact. The caller's own hook is chained after the
    // group set-up.
    own_group.in_child = [&options] {
        // Its own process group, so that stop() reaches whatever it forked
        // into that group; and it ends with the test process if that dies.
        if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
            _exit(125);
        if (options.in_child)
            options.in_child();
    };
    pid_ = start_command(command, log, own_group);
    setpgid(pid_, pid_); // here too, so that the group exists before stop() can come
}

BackgroundCommand::~BackgroundCommand()
{
    stop();
}

bool BackgroundCommand::running()
{
    // With WNOHANG, waitpid() returns 0 while the command runs and its id once it has ended. That
    // call also reaps it, so the id is forgotten at once: the system may reuse it, and a later
    // kill() could hit a stranger.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
    return pid_ > 0;
}

void BackgroundCommand::stop()
{
    // Makes a repeated stop() harmless, such as the one from the destructor after an explicit
    // call.
    if (!running())
        return;
    // A negative id addresses the whole process group.
    kill(-pid_, SIGTERM);
    // Allows up to 500 waits of 10 ms, about five seconds, for a clean end; running() reaps the
    // command as soon as it exits.
    for (int tick = 0; tick < 500 && running(); ++tick)
        usleep(10000);
    if (running()) {
        kill(-pid_, SIGKILL);
        // Sent to the process itself as well, so that the blocking wait below does not depend on
        // the group signal having reached it.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

TempDir::TempDir()
{
    // mkdtemp() writes the chosen name over the X characters, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "largefiles-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path &path, std::uintmax_t max_size)
{
    const OpenFile file(path);
    if (!file.is_open())
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const auto too_long = [&](std::uintmax_t size) {
        return std::runtime_error(path.string() + " is " + std::to_string(size) + " bytes long, more than the " +
                                  std::to_string(max_size) + " that a test reads whole");
    };
    // The size first, so that a huge file fails at once; the reads stop past
    // the limit too, for files whose size says nothing (those of /proc).
    if (file.size() > max_size)
        throw too_long(file.size());
    std::string text;
    char buffer[65536];
    // Reads on without trusting the reported size. The text can pass the limit by at most one
    // buffer, 64 KiB, before the check throws.
    for (ssize_t got; (got = read(file.fd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_size)
            throw too_long(text.size());
    }
    return text;
}

testing::AssertionResult file_holds(const fs::path &path, const std::string &contents)
{
    const OpenFile file(path);
    if (!file.is_open())
        return testing::AssertionFailure() << "cannot open " << path << ": " << std::strerror(errno);
    // Without this check a longer file that merely begins with `contents` would match, since only
    // that many bytes are read below.
    if (file.size() != contents.size())
        return testing::AssertionFailure() << path << " is " << file.size() << " bytes long, not " << contents.size();
    const std::string found = read_start(file.fd(), contents.size());
    if (found != contents)
        return testing::AssertionFailure() << path << " holds \"" << found << "\", not \"" << contents << "\"";
    return testing::AssertionSuccess();
}

void write_file(const fs::path &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string first_lines(const std::string &text, std::size_t count)
{
    // `end` is the offset just past the last newline found. For "a\nb\nc" and a count of 2 it goes
    // 0, 2, 4 and gives "a\nb\n"; a count of 3 throws, because the last line has no newline. A
    // count of 0 gives an empty string.
    std::size_t end = 0;
    for (std::size_t line = 0; line < count; ++line) {
        const std::size_t newline = text.find('\n', end);
        if (newline == std::string::npos)
            throw std::out_of_range("text has fewer lines than asked for");
        end = newline + 1;
    }
    return text.substr(0, end);
}

std::vector<std::string> entries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so sorting is what makes the result comparable
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::uint64_t, unsigned char> nonzero_bytes(const fs::path &path, std::size_t limit)
{
    const OpenFile file(path);
    if (!file.is_open())
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::map<std::uint64_t, unsigned char> bytes;
    std::vector<unsigned char> buffer(1 << 20);
    // SEEK_DATA fails when no data lies at or after the offset, so an empty or wholly sparse file
    // skips the loop and gives an empty map.
    off_t data = lseek(file.fd(), 0, SEEK_DATA);
    while (data >= 0) {
        // The end of the file counts as a hole, so the last extent has an end too.
        const off_t hole = lseek(file.fd(), data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            // An extent is read in pieces of at most 1 MiB, whatever its length.
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            const ssize_t count = pread(file.fd(), buffer.data(), want, at);
            if (count <= 0)
                break;
            for (ssize_t i = 0; i < count; ++i) {
                // Extents can contain zeros too, because file systems allocate whole blocks; these
                // are left out.
                if (buffer[static_cast<std::size_t>(i)] == 0)
                    continue;
                bytes[static_cast<std::uint64_t>(at + i)] = buffer[static_cast<std::size_t>(i)];
                // Checked after the insertion, so the map never exceeds a non-zero limit, while a
                // limit of 0 is never met.
                if (bytes.size() == limit)
                    return bytes;
            }
            at += count;
        }
        data = lseek(file.fd(), hole, SEEK_DATA);
    }
    return bytes;
}

std::map<std::uint64_t, unsigned char> probed_layout(int chunks, int bytes_in_next_chunk)
{
    // cafebabe, then deadbeef, in the program's byte order.
    static const unsigned char little_endian[8] = {0xBE, 0xBA, 0xFE, 0xCA, 0xEF, 0xBE, 0xAD, 0xDE};
    static const unsigned char big_endian[8] = {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF};
    const unsigned char *const words = program_is_big_endian() ? big_endian : little_endian;
    std::map<std::uint64_t, unsigned char> bytes;
    // The extra pass with chunk == chunks adds the partial chunk, whose byte count must not exceed
    // the eight in the table. probed_layout(1, 4) gives offsets 0 to 7 and 0x40000000 to
    // 0x40000003. The cast to 64 bits comes before the multiplication because chunk 4 starts at
    // 0x100000000, beyond 32 bits.
    for (int chunk = 0; chunk <= chunks; ++chunk)
        for (int i = 0; i < (chunk < chunks ? 8 : bytes_in_next_chunk); ++i)
            bytes[static_cast<std::uint64_t>(chunk) * 0x40000000 + static_cast<std::uint64_t>(i)] = words[i];
    return bytes;
}

bool is_root()
{
    return geteuid() == 0;
}

bool in_ci()
{
    const char *ci = std::getenv("CI");
    // Only the exact text "true" counts; CI=1 or an unset variable gives false.
    return ci != nullptr && std::string(ci) == "true";
}

} // namespace support
