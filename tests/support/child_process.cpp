// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace varnelo::test {

void endWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the line above took effect, even
    // before this child first ran: compared with the id read before the
    // fork, not with a getppid() of its own, which would then be the
    // reaper's.
    if (getppid() != parent) _exit(1);
}

ChildRun runChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::vector<std::string>& unset, std::chrono::seconds limit,
                  const std::function<void(const std::string& line)>& onLine,
                  const std::function<void(int pid)>& onStart) {
    using Clock = std::chrono::steady_clock;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        endWithParent(parent);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        for (const auto& name : unset) unsetenv(name.c_str());
        // putenv keeps the pointer it is given, hence a copy that is never freed.
        for (const auto& kv : environment) putenv(strdup(kv.c_str()));
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        args.reserve(copy.size() + 1);
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While this process held a write end, the read below could never see end of file.
    close(fds[1]);
    if (onStart) onStart(pid);
    ChildRun run;
    std::string pending;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "the application did not end within " << limit.count() << " s";
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupting signal goes round again, where the time left is worked out
        // afresh.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one; the rest waits in `pending`.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            onLine(line);
        }
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by SIGKILL, signal 9, reports 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.unterminated = pending;
    return run;
}

}  // namespace varnelo::test
