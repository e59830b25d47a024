#include "support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace support {

static std::string program;
static std::string fault_injector;

void set_program(const std::string &program_path, const std::string &fault_injector_path)
{
    program = program_path;
    fault_injector = fault_injector_path;
}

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

bool program_is_32_bit()
{
    const std::string header = read_file(program_path()).substr(0, 5);
    return header.size() == 5 && header[4] == 1; // ELFCLASS32
}

fs::path data_path(const std::string &name)
{
    return fs::path(LARGEFILES_TEST_DATA) / name;
}

static std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

Result run_program(const fs::path &dir, const RunOptions &options)
{
    std::vector<std::string> argv = options.wrapper;
    argv.push_back(program_path());
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return run_command(argv, dir, options);
}

std::string find_command(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        start = end + 1;
    }
    return "";
}

Result run_command(const std::vector<std::string> &command, const fs::path &dir, const RunOptions &options)
{
    // Anonymous files hold the captured streams, so nothing of the capture
    // shows up in any directory.
    const int out_fd = memfd_create("stdout", MFD_CLOEXEC);
    const int err_fd = memfd_create("stderr", MFD_CLOEXEC);
    if (out_fd < 0 || err_fd < 0)
        throw std::system_error(errno, std::generic_category(), "memfd_create");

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
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if ((!dir.empty() && chdir(dir.c_str()) != 0) || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(options.merge_streams ? out_fd : err_fd, 2) < 0)
            _exit(126);
        // Nothing of the test process leaks into the child: its first new
        // descriptor is 3, as when a user starts it from a shell.
        close_range(3, ~0U, 0);
        if (options.in_child)
            options.in_child();
        const char *file = argv[0];
        execvpe(file, argv.data(), envp.data());
        _exit(127);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Result result;
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    close(out_fd);
    close(err_fd);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "largefiles-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::uint64_t, unsigned char> nonzero_bytes(const fs::path &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::map<std::uint64_t, unsigned char> bytes;
    std::vector<unsigned char> buffer(1 << 20);
    off_t data = lseek(fd, 0, SEEK_DATA);
    while (data >= 0) {
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
            const ssize_t count = pread(fd, buffer.data(), want, at);
            if (count <= 0)
                break;
            for (ssize_t i = 0; i < count; ++i)
                if (buffer[static_cast<std::size_t>(i)] != 0)
                    bytes[static_cast<std::uint64_t>(at + i)] = buffer[static_cast<std::size_t>(i)];
            at += count;
        }
        data = lseek(fd, hole, SEEK_DATA);
    }
    close(fd);
    return bytes;
}

std::map<std::uint64_t, unsigned char> probed_layout(int chunks)
{
    static const unsigned char words[8] = {0xBE, 0xBA, 0xFE, 0xCA, 0xEF, 0xBE, 0xAD, 0xDE};
    std::map<std::uint64_t, unsigned char> bytes;
    for (int chunk = 0; chunk < chunks; ++chunk)
        for (int i = 0; i < 8; ++i)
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
    return ci != nullptr && std::string(ci) == "true";
}

} // namespace support
