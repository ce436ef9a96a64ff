/*
 * Forked helpers run their loop and leave by _exit without returning to the caller, while the
 * parent collects the ids it later reaps; sleeping and waking go through raw futex calls.
 */
#include "drawing/helper_process.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

std::vector<pid_t> forkHelpers(int count, const std::function<void(int)>& loop) {
    std::vector<pid_t> helpers;
    const pid_t parent = ::getpid();
    for (int k = 0; k < count; ++k) {
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have ended before prctl took effect, and then no death signal would
            // come; the changed parent id shows it.
            if (::getppid() != parent) ::_exit(0);
            for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
            loop(k);
            ::_exit(0);
        }
        helpers.push_back(child);
    }
    return helpers;
}

void lowerPriority(int steps) {
    // -1 is also a valid nice value, so only errno, cleared first, tells a failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, 0, nice + steps);  // a helper left at its priority draws as well
}

void reapHelpers(const std::vector<pid_t>& helpers, bool kill) {
    for (pid_t helper : helpers) {
        if (kill) ::kill(helper, SIGKILL);
        // EINTR only means that a signal came first; any other failure ends the wait.
        while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    timespec timeout{0, pollNanoseconds};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, value, &timeout,
              nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
}
