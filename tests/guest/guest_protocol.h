// SPDX-License-Identifier: GPL-2.0-or-later
// What the suite and the init of the machines it boots (guest_init.cpp)
// say to each other, in the one place that writes and reads it: the steps
// that the host gives the init, and the lines that the init writes on the
// console for the host.  Built into the static init and into the host's
// support code (support/booted_machine.cpp); header-only, for a small
// program built without exceptions.
//
// The steps are the file /steps of the initramfs, one a line, words
// separated by spaces ("-" for an empty word), each a struct below; the
// host writes them with steps_text, the init reads each line with
// read_step.  None of their words may hold a space or a newline.
//     net                              lo, and eth0 as 10.0.2.15/24 behind 10.0.2.2
//     ifup INTERFACE ADDRESS           an interface up, with ADDRESS/24
//     mount SOURCE DIR TYPE OPTIONS    a mount that a server in the guest needs
//     write FILE TEXT                  TEXT and a newline into FILE (a setting in /proc)
//     spawn PROGRAM ARGUMENT...        a server in the guest, left running
//     sleep SECONDS                    (a server's grace period)
//     nbd DEVICE ADDRESS PORT EXPORT   attach an NBD export to DEVICE
//     exec SECONDS PROGRAM ARGUMENT... run a set-up command, which must exit 0
//     report SECONDS NAME PROGRAM ARGUMENT...  the same, its output on the console
//                                      as NAME's state (a pool's status after a run)
//     fillpool POOL DEVICE             write to DEVICE, a thin volume of the
//                                      dm-thin pool POOL, as much as the pool
//                                      has free: no more, so that no write fails
//     fill SOURCE TYPE OPTIONS NAME SIZE  mount, size a file NAME, unmount
//     fill-leaving SOURCE TYPE OPTIONS NAME BYTES
//                                      mount, write a file NAME until the file
//                                      system is full and cut it back to leave
//                                      BYTES, unmount
//     run NAME SOURCE TYPE OPTIONS SECONDS [limit=BYTES] [hold=CALL,ENTRY,PORT]
//                                      mount, run the program there: under a
//                                      file-size limit of BYTES; held at its
//                                      ENTRYth entry to system call CALL until
//                                      the host, asked at 10.0.2.2:PORT
//                                      ("NAME\n", answered "filled\n"), has
//                                      filled its disk
//                                      [look=AT[,STEPS]]
//                                      and AT seconds into the run, report
//                                      the call it is in and take the steps
//                                      of the file STEPS while it goes on
// A SOURCE is a device (waited for), an image of /images (attached to a
// free loop device, which lets go of it at the unmount), or a share's or
// a memory file system's source; OPTIONS are mount(2)'s option string as
// given, but for a leading "ro", which mounts read-only.  A run mounts its
// SOURCE on /mnt/NAME.
//
// The init's lines on the console each start "@@ ", then a key of the
// machine's, or the name of a run and a key of the run's (Key below);
// the init writes them with report_line, the host reads them with
// read_report, and a line of another key is an error.  A run's streams and
// lists are hex-encoded, 64 bytes a line, so that the console cannot change
// a byte of them:
//     @@ uname MACHINE RELEASE
//     @@ error TEXT                (anything that went wrong in the init; a
//                                  run to hold that ended or timed out before
//                                  its call: "RUN was not held at system call N")
//     @@ end                       (the init is done)
//     @@ NAME status N             (or: signal N, or: running, when it was
//                                  still running at its bound)
//     @@ NAME seconds S            (from fork to exit, or to the kill)
//     @@ NAME mounted HEX          (its mount's line of /proc/mounts)
//     @@ NAME device BYTES         (a device's size, from /sys/dev/block: which disk it is)
//     @@ NAME syscall NUMBER ...   (a run still going at SECONDS: /proc/PID/syscall, the call it waits in)
//     @@ NAME waited NUMBER ...    (a run looked at, at AT: the same, or "running" when in none)
//     @@ NAME state HEX            (what a report step's command wrote)
//     @@ NAME out HEX / err HEX    (its streams)
//     @@ NAME left HEX             (the names left in its directory, one a line)
//     @@ NAME file SIZE            (the test file, when one was left)
//     @@ NAME nonzero OFFSET=BYTE ...  (its non-zero bytes, in hex, 8 a line)
//     @@ NAME cut                  (more of it than the init's bounds let be read)
//     @@ NAME image state=S errors=N recovery=R
//                                  (an ext4 image's superblock once unmounted:
//                                  s_state, s_error_count, and whether its
//                                  journal still needs recovery)
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace guest {

// ---- The steps

struct Net {};
struct Ifup {
    std::string interface;
    std::string address;
};
struct Mount {
    std::string source;
    std::string dir;
    std::string type;
    std::string options;
};
struct Write {
    std::string file;
    std::string text;
};
struct Spawn {
    std::vector<std::string> command; // the program's full path, then its arguments
};
struct Sleep {
    int seconds = 0;
};
struct Nbd {
    std::string device;
    std::string address;
    int port = 0;
    std::string name;
};
struct Exec {
    int seconds = 0;
    std::vector<std::string> command;
};
struct Report {
    int seconds = 0;
    std::string name;
    std::vector<std::string> command;
};
struct FillPool {
    std::string pool;
    std::string device;
};
struct Fill {
    std::string source;
    std::string type;
    std::string options;
    std::string name;
    long long size = 0;
};
struct FillLeaving {
    std::string source;
    std::string type;
    std::string options;
    std::string name;
    long long bytes = 0;
};
struct Run {
    std::string name;
    std::string source;
    std::string type;
    std::string options;
    int seconds = 0;
    long long limit = 0;    // 0: none
    long hold_call = -1;    // -1: not held
    int hold_entry = 1;     // of hold_call
    int hold_port = 0;      // of the host that fills the disk
    double look_at = -1;    // negative: not looked at
    std::string look_steps; // a file of steps, "" for none
};

using Step = std::variant<Net, Ifup, Mount, Write, Spawn, Sleep, Nbd, Exec, Report, FillPool, Fill, FillLeaving, Run>;

// The words of a line, "-" as an empty one.
inline std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : line + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word == "-" ? "" : word);
            word.clear();
        }
    }
    return words;
}

namespace protocol {

inline std::string word(const std::string &text)
{
    return text.empty() ? "-" : text;
}

inline std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

inline std::string words(const std::vector<std::string> &list)
{
    std::string text;
    for (const std::string &each : list)
        text += " " + word(each);
    return text;
}

struct Line {
    std::string operator()(const Net &) const { return "net"; }
    std::string operator()(const Ifup &s) const { return "ifup " + word(s.interface) + " " + word(s.address); }
    std::string operator()(const Mount &s) const
    {
        return "mount " + word(s.source) + " " + word(s.dir) + " " + word(s.type) + " " + word(s.options);
    }
    std::string operator()(const Write &s) const { return "write " + word(s.file) + " " + word(s.text); }
    std::string operator()(const Spawn &s) const { return "spawn" + words(s.command); }
    std::string operator()(const Sleep &s) const { return "sleep " + std::to_string(s.seconds); }
    std::string operator()(const Nbd &s) const
    {
        return "nbd " + word(s.device) + " " + word(s.address) + " " + std::to_string(s.port) + " " + word(s.name);
    }
    std::string operator()(const Exec &s) const { return "exec " + std::to_string(s.seconds) + words(s.command); }
    std::string operator()(const Report &s) const
    {
        return "report " + std::to_string(s.seconds) + " " + word(s.name) + words(s.command);
    }
    std::string operator()(const FillPool &s) const { return "fillpool " + word(s.pool) + " " + word(s.device); }
    std::string operator()(const Fill &s) const
    {
        return "fill " + word(s.source) + " " + word(s.type) + " " + word(s.options) + " " + word(s.name) + " " +
               std::to_string(s.size);
    }
    std::string operator()(const FillLeaving &s) const
    {
        return "fill-leaving " + word(s.source) + " " + word(s.type) + " " + word(s.options) + " " + word(s.name) +
               " " + std::to_string(s.bytes);
    }
    std::string operator()(const Run &s) const
    {
        std::string line = "run " + word(s.name) + " " + word(s.source) + " " + word(s.type) + " " + word(s.options) +
                           " " + std::to_string(s.seconds);
        if (s.limit != 0)
            line += " limit=" + std::to_string(s.limit);
        if (s.hold_call >= 0)
            line += " hold=" + std::to_string(s.hold_call) + "," + std::to_string(s.hold_entry) + "," +
                    std::to_string(s.hold_port);
        if (s.look_at >= 0)
            line += " look=" + number(s.look_at) + (s.look_steps.empty() ? "" : "," + s.look_steps);
        return line;
    }
};

// Whether `text` is all of a decimal number, which goes into `value`.
template <typename Integer> bool integer(const std::string &text, Integer &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long long read = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || static_cast<long long>(static_cast<Integer>(read)) != read)
        return false;
    value = static_cast<Integer>(read);
    return true;
}

inline bool real(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0';
}

// The words of `w` from `first` on.
inline std::vector<std::string> from(const std::vector<std::string> &w, std::size_t first)
{
    return {w.begin() + static_cast<std::ptrdiff_t>(first), w.end()};
}

// The options of a run after its SECONDS, into `run`.
inline bool read_run_options(const std::vector<std::string> &w, Run &run)
{
    for (std::size_t i = 6; i < w.size(); ++i) {
        const std::string &option = w[i];
        const std::size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        const std::size_t first = value.find(',');
        const std::size_t second = first == std::string::npos ? first : value.find(',', first + 1);
        if (equals == std::string::npos)
            return false;
        if (key == "limit") {
            if (!integer(value, run.limit) || run.limit <= 0)
                return false;
        } else if (key == "hold") {
            // CALL,ENTRY,PORT
            if (second == std::string::npos || !integer(value.substr(0, first), run.hold_call) ||
                !integer(value.substr(first + 1, second - first - 1), run.hold_entry) ||
                !integer(value.substr(second + 1), run.hold_port) || run.hold_call < 0)
                return false;
        } else if (key == "look") {
            // AT[,STEPS]
            if (!real(value.substr(0, first), run.look_at) || run.look_at < 0)
                return false;
            if (first != std::string::npos) {
                run.look_steps = value.substr(first + 1);
                if (run.look_steps.empty())
                    return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

} // namespace protocol

// The line of `step` in /steps, without its newline.
inline std::string step_line(const Step &step)
{
    return std::visit(protocol::Line{}, step);
}

// The file of `steps`, one a line.
inline std::string steps_text(const std::vector<Step> &steps)
{
    std::string text;
    for (const Step &step : steps)
        text += step_line(step) + "\n";
    return text;
}

// The step of a line of /steps into `step`; false when it is none.
inline bool read_step(const std::string &line, Step &step)
{
    using protocol::from;
    using protocol::integer;
    const std::vector<std::string> w = words_of(line);
    const std::size_t n = w.size();
    const std::string name = n == 0 ? "" : w[0];
    if (name == "net" && n == 1) {
        step = Net{};
    } else if (name == "ifup" && n == 3) {
        step = Ifup{w[1], w[2]};
    } else if (name == "mount" && n == 5) {
        step = Mount{w[1], w[2], w[3], w[4]};
    } else if (name == "write" && n == 3) {
        step = Write{w[1], w[2]};
    } else if (name == "spawn" && n >= 2) {
        step = Spawn{from(w, 1)};
    } else if (name == "sleep" && n == 2) {
        Sleep s;
        if (!integer(w[1], s.seconds))
            return false;
        step = s;
    } else if (name == "nbd" && n == 5) {
        Nbd s{w[1], w[2], 0, w[4]};
        if (!integer(w[3], s.port))
            return false;
        step = s;
    } else if (name == "exec" && n >= 3) {
        Exec s{0, from(w, 2)};
        if (!integer(w[1], s.seconds))
            return false;
        step = s;
    } else if (name == "report" && n >= 4) {
        Report s{0, w[2], from(w, 3)};
        if (!integer(w[1], s.seconds))
            return false;
        step = s;
    } else if (name == "fillpool" && n == 3) {
        step = FillPool{w[1], w[2]};
    } else if (name == "fill" && n == 6) {
        Fill s{w[1], w[2], w[3], w[4], 0};
        if (!integer(w[5], s.size))
            return false;
        step = s;
    } else if (name == "fill-leaving" && n == 6) {
        FillLeaving s{w[1], w[2], w[3], w[4], 0};
        if (!integer(w[5], s.bytes))
            return false;
        step = s;
    } else if (name == "run" && n >= 6 && n <= 9) {
        Run s;
        s.name = w[1];
        s.source = w[2];
        s.type = w[3];
        s.options = w[4];
        if (!integer(w[5], s.seconds) || !protocol::read_run_options(w, s))
            return false;
        step = s;
    } else {
        return false;
    }
    return true;
}

// ---- The console

// The keys of the init's lines: the machine's first, then a run's.
enum class Key {
    uname,
    error,
    end,
    status,
    signal,
    running,
    seconds,
    mounted,
    device,
    syscall,
    waited,
    state,
    out,
    err,
    left,
    file,
    nonzero,
    cut,
    image,
};

constexpr Key last_key = Key::image;

inline const char *key_name(Key key)
{
    static const char *const names[] = {"uname",   "error",  "end",     "status", "signal", "running", "seconds",
                                        "mounted", "device", "syscall", "waited", "state",  "out",     "err",
                                        "left",    "file",   "nonzero", "cut",    "image"};
    return names[static_cast<int>(key)];
}

// Whether a line of `key` is the machine's, with no run's name.
inline bool machine_key(Key key)
{
    return key == Key::uname || key == Key::error || key == Key::end;
}

// The key named `name` into `key`; false when there is none.
inline bool key_named(const std::string &name, Key &key)
{
    for (int i = 0; i <= static_cast<int>(last_key); ++i)
        if (name == key_name(static_cast<Key>(i))) {
            key = static_cast<Key>(i);
            return true;
        }
    return false;
}

// A line of the init's with its newline: `run` is "" for the machine's
// keys; an empty `value` leaves the line at its key.
inline std::string report_line(const std::string &run, Key key, const std::string &value = "")
{
    std::string line = "@@ ";
    if (!machine_key(key))
        line += run + " ";
    line += key_name(key);
    if (!value.empty())
        line += " " + value;
    return line + "\n";
}

// `text` as the lines of `run`'s `key` in hex, 64 bytes a line.
inline std::string hex_lines(const std::string &run, Key key, const std::string &text)
{
    std::string lines;
    for (std::size_t start = 0; start < text.size(); start += 64) {
        std::string hex;
        for (std::size_t i = start; i < text.size() && i < start + 64; ++i) {
            static const char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(text[i]);
            hex += digits[byte >> 4];
            hex += digits[byte & 0xf];
        }
        lines += report_line(run, key, hex);
    }
    return lines;
}

// A line of the init's, read.
struct ReportLine {
    std::string run; // "" for the machine's keys
    Key key = Key::end;
    std::string value;
};

// A line of the console that starts "@@ " (its carriage return taken off)
// into `read`; false when its key is none of the init's.
inline bool read_report(const std::string &line, ReportLine &read)
{
    if (line.rfind("@@ ", 0) != 0)
        return false;
    const std::size_t first_end = line.find(' ', 3);
    const std::string first = line.substr(3, first_end == std::string::npos ? std::string::npos : first_end - 3);
    const std::size_t rest = first_end == std::string::npos ? line.size() : line.find_first_not_of(' ', first_end);
    const std::string after = rest == std::string::npos ? "" : line.substr(rest);
    if (key_named(first, read.key) && machine_key(read.key)) {
        read.run.clear();
        read.value = after;
        return read.key != Key::end || after.empty();
    }
    const std::size_t key_end = after.find(' ');
    const std::string key = after.substr(0, key_end);
    if (first.empty() || !key_named(key, read.key) || machine_key(read.key))
        return false;
    read.run = first;
    const std::size_t value = key_end == std::string::npos ? std::string::npos : after.find_first_not_of(' ', key_end);
    read.value = value == std::string::npos ? "" : after.substr(value);
    return true;
}

} // namespace guest
