// SPDX-License-Identifier: GPL-2.0-or-later
#include "booted_machine.h"

#include "files.h"
#include "guest/guest_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace support {

namespace {

// Turns pairs of lowercase hex digits back into bytes, so "6869" gives "hi" and an empty value
// gives an empty string. An odd length or any other character yields a marker line holding the raw
// text instead of an exception, so the damage shows up in the captured output a test compares.
std::string decoded(const std::string &hex)
{
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return "[garbled on the console: " + hex + "]\n";
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

// A size as the init wrote it, in decimal: the test file's (`file`) or its
// device's.
void read_size(GuestRun &run, std::optional<std::uintmax_t> &size, const char *what, const std::string &value)
{
    // Only digits pass, which also keeps out the sign and leading spaces that stoull would accept.
    // On a mismatch the size keeps its earlier state and the marker goes to run.garbled, which
    // left_by() hands on as the problem.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        run.garbled += std::string("[garbled on the console: ") + what + " " + value + "]\n";
        return;
    }
    size = std::stoull(value);
}

// Non-zero bytes of the test file as the init wrote them: OFFSET=BYTE, in
// hex.
void read_bytes(GuestRun &run, const std::string &value)
{
    std::istringstream pairs(value);
    std::string pair;
    while (pairs >> pair) {
        // Without an equals sign the whole pair becomes the offset and the byte is left empty,
        // which the check below rejects.
        const std::size_t equals = pair.find('=');
        const std::string offset = pair.substr(0, equals);
        const std::string byte = equals == std::string::npos ? "" : pair.substr(equals + 1);
        // The length limits keep the conversions in range: 16 hex digits fill a 64-bit offset and
        // 2 fill one byte.
        const auto hex = [](const std::string &digits, std::size_t most) {
            return !digits.empty() && digits.size() <= most &&
                   digits.find_first_not_of("0123456789abcdef") == std::string::npos;
        };
        if (!hex(offset, 16) || !hex(byte, 2)) {
            // The marker quotes the whole value, not just the bad pair. Reading stops here, and
            // the pairs stored before it stay in run.nonzero.
            run.garbled += "[garbled on the console: nonzero " + value + "]\n";
            return;
        }
        // For example, "100000000=be" stores 0xbe at offset 4294967296, which is 4 GiB.
        run.nonzero[std::stoull(offset, nullptr, 16)] = static_cast<unsigned char>(std::stoul(byte, nullptr, 16));
    }
}

} // namespace

// Sorts the report lines found in boot.console into the boot's own fields and its runs. Nothing is
// thrown for an unreadable report line: it is added to boot.errors and reading goes on with the
// next one.
void read_console(Boot &boot)
{
    std::istringstream lines(boot.console);
    std::string line;
    while (std::getline(lines, line)) {
        // A serial console may end its lines with a carriage return and a newline; getline removes
        // only the newline, and a leftover carriage return would become part of the value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The console also carries text that is not a report, such as kernel messages; only lines
        // that start with the marker at position 0 are considered.
        if (line.rfind("@@ ", 0) != 0)
            continue;
        guest::ReportLine report;
        if (!guest::read_report(line, report)) {
            boot.errors += "a line of no key of the init's on the console: " + line + "\n";
            continue;
        }
        const std::string &value = report.value;
        // The end, uname and error keys concern the whole boot, so they are dealt with before an
        // entry of boot.runs is looked up.
        if (report.key == guest::Key::end) {
            boot.ended = true;
            continue;
        }
        if (report.key == guest::Key::uname) {
            boot.uname = value;
            continue;
        }
        if (report.key == guest::Key::error) {
            boot.errors += value + "\n";
            continue;
        }
        GuestRun &run = boot.runs[report.run];
        switch (report.key) {
        case guest::Key::status:
        case guest::Key::signal:
            // Stored as the key's name, a space and the value, which is the form as_result()
            // splits again.
            run.status = std::string(guest::key_name(report.key)) + " " + value;
            break;
        case guest::Key::running:
            // A later status or signal line replaces this. If none comes, the run still reads
            // "running", and as_result() reports neither an exit code nor a signal for it.
            run.status = "running";
            break;
        case guest::Key::seconds:
            run.seconds = std::strtod(value.c_str(), nullptr);
            break;
        case guest::Key::out:
            // Appended, since a stream may be spread over several report lines. Each line is
            // decoded by itself, so it has to hold whole bytes.
            run.out += decoded(value);
            break;
        case guest::Key::err:
            run.err += decoded(value);
            break;
        case guest::Key::left:
            run.left += decoded(value);
            break;
        case guest::Key::mounted:
            run.mounted += decoded(value);
            break;
        case guest::Key::file:
            read_size(run, run.size, "file", value);
            break;
        case guest::Key::device:
            read_size(run, run.device, "device", value);
            break;
        case guest::Key::syscall:
            run.syscall = value;
            break;
        case guest::Key::waited:
            run.waited = value;
            break;
        case guest::Key::state:
            run.state += decoded(value);
            break;
        case guest::Key::image:
            run.image = value;
            break;
        case guest::Key::nonzero:
            read_bytes(run, value);
            break;
        case guest::Key::cut:
            run.cut = true;
            break;
        // These were handled before the switch and do not get here. Naming them in place of a
        // default label lets the compiler warn about a key that has no case.
        case guest::Key::uname:
        case guest::Key::error:
        case guest::Key::end:
            break;
        }
    }
}

// Writes each step as a line and reads it back before accepting it, so a step that the line format
// would alter, or one containing a newline, throws here on the host rather than misleading the
// guest.
std::string steps_file(const std::vector<guest::Step> &steps)
{
    for (const guest::Step &step : steps) {
        const std::string line = guest::step_line(step);
        guest::Step back;
        if (line.find('\n') != std::string::npos || !guest::read_step(line, back) || guest::step_line(back) != line)
            throw std::invalid_argument("a step that does not read back as itself: " + line);
    }
    return guest::steps_text(steps);
}

std::string kernel_package(const fs::path &dir)
{
    const std::string package = read_file(dir / "package");
    return package.substr(0, package.find('\n'));
}

std::string kernel_release(const fs::path &dir)
{
    // Takes the package name up to the first space and strips the prefix: "linux-image-X 1" gives
    // "X". Any other name gives a bracketed message, not an exception.
    const std::string package = kernel_package(dir);
    const std::string prefix = "linux-image-";
    const std::string name = package.substr(0, package.find(' '));
    return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : "[no kernel package: " + package + "]";
}

Initramfs::Initramfs(const fs::path &dir, const fs::path &init, const fs::path &program)
    : dir_(dir), root_(dir / "root")
{
    // The empty entry creates the root itself. The names are joined as strings because the path
    // operator / would discard root_ when given an absolute name such as "/proc".
    for (const char *sub : {"", "/proc", "/sys", "/dev", "/mnt", "/fill", "/results", "/modules", "/images"})
        fs::create_directories(root_.string() + sub);
    // copy_file throws when the target exists, so each Initramfs needs a directory that does not
    // already hold one.
    fs::copy_file(init, root_ / "init");
    fs::copy_file(program, root_ / "test_largefiles");
}

void Initramfs::add_modules(const fs::path &kernel_dir,
                            const std::function<bool(const std::string &file)> &wanted) const
{
    for (const fs::directory_entry &module : fs::directory_iterator(kernel_dir / "modules")) {
        const std::string file = module.path().filename().string();
        // An empty `wanted` takes every module.
        if (!wanted || wanted(file))
            fs::copy_file(module.path(), root_ / "modules" / file);
    }
}

fs::path Initramfs::pack(const std::vector<guest::Step> &steps) const
{
    // The steps have to be in the tree before it is archived. The archive itself goes to dir_,
    // outside root_, so that find does not pick it up.
    write_file(root_ / "steps", steps_file(steps));
    const fs::path packed = dir_ / "initramfs.gz";
    const Result cpio = run_command(
        {"sh", "-c", "find . | cpio -o -H newc --quiet | gzip -1 >\"$1\"", "sh", packed.string()}, root_.string());
    if (cpio.exit_code != 0)
        throw std::runtime_error("making the initramfs: " + cpio.out.value_or("") + cpio.err.value_or(""));
    return packed;
}

QemuBoot qemu_boot(const std::string &qemu, const fs::path &kernel_dir, const fs::path &initramfs,
                   const std::string &console, const std::string &append, const std::vector<std::string> &options)
{
    QemuBoot boot{find_command(qemu), kernel_dir / "kernel", initramfs, console, append, {}};
    for (std::string option : options) {
        // The prefix is 7 characters long: "KERNEL/disk" becomes the path of "disk" inside
        // kernel_dir. Other options pass unchanged.
        if (option.rfind("KERNEL/", 0) == 0)
            option = (kernel_dir / option.substr(7)).string();
        boot.options.push_back(option);
    }
    return boot;
}

bool init_ended(const fs::path &console)
{
    // The last character of the report line is left off for the search, because the console may
    // put a carriage return before the newline.
    std::string end = guest::report_line("", guest::Key::end);
    end.pop_back();
    return fs::exists(console) && read_file(console, 4 << 20).find(end) != std::string::npos;
}

void boot_machine(Boot &boot, const QemuBoot &machine, const fs::path &dir, int seconds, int power_off_seconds,
                  const std::function<bool(BackgroundCommand &qemu)> &watch)
{
    const fs::path console = dir / "console.log";
    // With panic=-1 a panicking kernel reboots at once, and -no-reboot makes qemu exit instead, so
    // a panic ends the wait early rather than using up the time limit.
    std::vector<std::string> command = {machine.qemu,
                                        "-kernel",
                                        machine.kernel.string(),
                                        "-initrd",
                                        machine.initramfs.string(),
                                        "-append",
                                        "console=" + machine.console + " rdinit=/init quiet loglevel=1 panic=-1" +
                                            (machine.append.empty() ? "" : " " + machine.append),
                                        "-display",
                                        "none",
                                        "-monitor",
                                        "none",
                                        "-no-reboot",
                                        "-serial",
                                        "file:" + console.string()};
    command.insert(command.end(), machine.options.begin(), machine.options.end());
    const auto start = std::chrono::steady_clock::now();
    {
        // The block limits qemu's lifetime: leaving it stops and reaps whatever still runs, before
        // the console log is read below.
        BackgroundCommand qemu(command, dir / "qemu.log");
        const bool go_on = !watch || watch(qemu);
        const auto watched = std::chrono::steady_clock::now() - start;
        // The time spent in `watch` counts against the limit. With 60 seconds allowed and 12.7
        // used, the cast drops the fraction and 48 remain; max() below turns an overrun into 0.
        const int left = seconds - static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(watched).count());
        if (go_on)
            wait_until([&] { return init_ended(console); }, std::max(left, 0), [&] { return qemu.running(); });
        // Looked at while qemu is still in scope, so it tells whether qemu ended by itself within
        // power_off_seconds and not that the destructor stopped it.
        boot.powered_off = wait_until([&] { return !qemu.running(); }, power_off_seconds);
    }
    boot.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fs::exists(console))
        boot.console = read_file(console, 4 << 20);
    read_console(boot);
    if (!boot.ended)
        boot.errors +=
            "no end within " + std::to_string(seconds) + " s; qemu said: " + read_file(dir / "qemu.log") + "\n";
}

// Splits run.status at its first space: "status 3" sets exit_code to 3 and "signal 9" sets signal
// to 9. Anything else, such as "running" or an empty status, leaves both at their defaults of -1
// and 0.
Result as_result(const GuestRun &run)
{
    Result result;
    result.out = run.out;
    result.err = run.err;
    const std::size_t space = run.status.find(' ');
    const std::string how = run.status.substr(0, space);
    const std::string number = space == std::string::npos ? "" : run.status.substr(space + 1);
    const bool numeric = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    if (how == "status" && numeric)
        result.exit_code = std::stoi(number);
    else if (how == "signal" && numeric)
        result.signal = std::stoi(number);
    return result;
}

LeftBehind left_by(const GuestRun &run, const std::string &where)
{
    LeftBehind left;
    left.where = where;
    std::istringstream lines(run.left);
    for (std::string name; std::getline(lines, name);)
        left.names.push_back(name);
    // Sorted so that the order in which the guest listed its directory does not matter to a
    // comparison.
    std::sort(left.names.begin(), left.names.end());
    left.size = run.size;
    // The function keeps a reference to `run` and copies the bytes only when called, so the
    // GuestRun has to outlive it.
    left.nonzero = [&run] {
        std::map<std::uint64_t, unsigned char> bytes = run.nonzero;
        // A cut list must not pass for a complete one, so a byte is added at the highest possible
        // offset, where no expected layout has any.
        if (run.cut)
            bytes[UINT64_MAX] = 1;
        return bytes;
    };
    left.problem = run.garbled;
    return left;
}

} // namespace support
