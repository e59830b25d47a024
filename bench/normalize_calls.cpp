// SPDX-License-Identifier: GPL-2.0-or-later
// The strace test's filter as a command for bench/run: an strace log on
// standard input, its calls in the form of tests/data/passing_calls.txt on
// standard output.
#include "support/calls.h"

#include <iostream>
#include <iterator>
#include <string>

int main()
{
    const std::string log{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::cout << support::normalized_calls(log);
    return std::cout.flush() ? 0 : 1;
}
