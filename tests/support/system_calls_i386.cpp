// SPDX-License-Identifier: GPL-2.0-or-later
// The numbers of the program's system calls on 32-bit x86, from the kernel's header.
#include "processes.h"

#include <asm/unistd_32.h>

namespace support {

int i386_number(SystemCall call)
{
    switch (call) {
    case SystemCall::read:
        return __NR_read;
    case SystemCall::pwrite64:
        return __NR_pwrite64;
    case SystemCall::fdatasync:
        return __NR_fdatasync;
    }
    return -1;
}

} // namespace support
