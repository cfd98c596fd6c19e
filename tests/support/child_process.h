// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs a program to its end for a test, reading its stdout and stderr as one
// stream of lines while it runs.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace varnelo::test {

struct ChildRun {
    int status = -1;           // exit status, or 128 + signal
    std::string unterminated;  // what followed the last newline, if anything
};

// Runs `argv` (argv[0] is the program's path) with `unset` removed from and
// `environment` ("NAME=value") added to this process's environment, and
// calls `onLine` with each line (without its newline) as it arrives. A
// program still running after `limit` fails the test and is killed.
// `onStart`, when given, learns the program's process id first.
ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::vector<std::string>& unset, std::chrono::seconds limit,
                  const std::function<void(const std::string& line)>& onLine,
                  const std::function<void(int pid)>& onStart = nullptr);

// Called in a forked child before it runs another program: the child gets
// SIGTERM as soon as the test process ends, however it ends (a crash, a
// failed assertion that skips the clean-up), so no test leaves a program
// of its own running. `parent` is the forking process's id, read with
// getpid() before the fork.
void endWithParent(pid_t parent);

}  // namespace varnelo::test
