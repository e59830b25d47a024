// SPDX-License-Identifier: GPL-2.0-or-later
// The numbers of the program's system calls on 32-bit x86, from the kernel's
// header, in the order of SystemCall (processes.h).
#include "processes.h"

#include <asm/unistd_32.h>

const int support::i386_numbers[] = {__NR_read, __NR_pwrite64, __NR_fdatasync};
