// SPDX-License-Identifier: GPL-2.0-or-later
#include "needs.h"

#include "files.h"
#include "processes.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <sstream>

namespace support {

namespace {

// Linear search keeps the order of first appearance: {a, b} with {b, c} added gives {a, b, c}.
// Given one vector as both arguments, it finds every item and pushes nothing, so the loop's
// iterators stay valid.
template <class T> void add_each(std::vector<T> &to, const std::vector<T> &more)
{
    for (const T &item : more)
        if (std::find(to.begin(), to.end(), item) == to.end())
            to.push_back(item);
}

// The "?" of a failed uname ends up both in the modules path that kernel_has builds and in the
// reason that unmet gives.
std::string kernel_release()
{
    utsname name{};
    return uname(&name) == 0 ? name.release : "?";
}

// Whether a file-system type is in /proc/filesystems (where the kernel's
// own and the loaded modules' types are), or is that of a module of the
// running kernel, which mount loads on demand: modules.alias names its
// module fs-TYPE.
bool kernel_has(const std::string &type)
{
    std::istringstream proc(read_file("/proc/filesystems", 1 << 16));
    // The type follows the tab: "nodev\ttmpfs" gives "tmpfs" and "\text4" gives "ext4". In a line
    // without a tab, npos + 1 wraps to 0 and the whole line is compared.
    for (std::string line; std::getline(proc, line);)
        if (line.substr(line.find('\t') + 1) == type)
            return true;
    std::error_code error;
    const fs::path aliases = fs::path("/lib/modules") / kernel_release() / "modules.alias";
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    if (!fs::exists(aliases, error))
        return false;
    std::istringstream lines(read_file(aliases, 1 << 24));
    // The space after the type makes the match exact: "ext" does not match "alias fs-ext4 ext4".
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("alias fs-" + type + " ", 0) == 0)
            return true;
    return false;
}

} // namespace

Needs &Needs::operator+=(const Needs &more)
{
    root = root || more.root;
    add_each(commands, more.commands);
    // Programs are told apart by their reason, not their path; of two with the same `unbuilt`, the
    // one already held stays.
    for (const BuiltProgram &program : more.built)
        if (std::none_of(built.begin(), built.end(),
                         [&](const BuiltProgram &known) { return known.unbuilt == program.unbuilt; }))
            built.push_back(program);
    add_each(file_system_types, more.file_system_types);
    add_each(users, more.users);
    add_each(groups, more.groups);
    // Here the path is the key, so the first `what` given for a file is the one that a reason
    // shows.
    for (const GuestFile &file : more.guest)
        if (std::none_of(guest.begin(), guest.end(), [&](const GuestFile &known) { return known.path == file.path; }))
            guest.push_back(file);
    add_each(module_groups, more.module_groups);
    return *this;
}

// `needs` is a copy, so the caller's left operand stays unchanged.
Needs operator+(Needs needs, const Needs &more)
{
    return needs += more;
}

Needs root()
{
    Needs needs;
    needs.root = true;
    return needs;
}

Needs commands(std::vector<std::string> names)
{
    Needs needs;
    needs.commands = std::move(names);
    return needs;
}

// The order of the checks decides which reason is given when several needs are unmet: guest files
// come first, then root. With the default `tree`, whose `dir` is empty, guest paths resolve
// against the working directory.
std::string unmet(const Needs &needs, const FetchedTree &tree)
{
    for (const GuestFile &file : needs.guest) {
        const fs::path path = tree.dir / file.path;
        std::error_code error;
        if (!fs::exists(path, error))
            return "no " + file.what + " in " + path.parent_path().string() + " (tests/scripts/fetch_kernel.sh " +
                   tree.fetch + " " + tree.dir.string() + ")";
    }
    if (needs.root && !is_root())
        return "mounting file systems needs root";
    for (const BuiltProgram &program : needs.built)
        if (program.path.empty())
            return program.unbuilt;
    // find_command also records a test failure for a bare name that the requirements file does not
    // cover, even where the command is installed.
    for (const std::string &command : needs.commands)
        if (find_command(command).empty())
            return not_installed(command);
    for (const std::string &type : needs.file_system_types)
        if (!kernel_has(type))
            return "this machine's kernel (" + kernel_release() + ") has no " + type + " file system";
    for (const std::string &user : needs.users)
        if (getpwnam(user.c_str()) == nullptr)
            return "there is no user " + user;
    for (const std::string &group : needs.groups)
        if (getgrnam(group.c_str()) == nullptr)
            return "there is no group " + group;
    return "";
}

// The empty reason is tested before CI, so a test whose needs are met runs there too.
Decision decide_on(const std::string &unmet_reason)
{
    if (unmet_reason.empty())
        return {Decision::run, ""};
    if (in_ci())
        return {Decision::fail, unmet_reason + ", and CI=true needs every test to run"};
    return {Decision::skip, unmet_reason};
}

Decision decide(const Needs &needs, const FetchedTree &tree)
{
    return decide_on(unmet(needs, tree));
}

} // namespace support
