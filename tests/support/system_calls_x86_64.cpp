// SPDX-License-Identifier: GPL-2.0-or-later
// The numbers of the program's system calls on x86-64, from the kernel's
// header, in the order of SystemCall (processes.h).
#include "processes.h"

#include <asm/unistd_64.h>

const int support::x86_64_numbers[] = {__NR_read, __NR_pwrite64, __NR_fdatasync};
