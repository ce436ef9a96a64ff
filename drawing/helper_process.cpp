#include "drawing/helper_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

pid_t forkHelper(pid_t parent, const std::function<void()>& loop) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
    loop();
    ::_exit(0);
}

void reapHelpers(const std::vector<pid_t>& helpers, bool kill) {
    for (pid_t helper : helpers) {
        if (kill) ::kill(helper, SIGKILL);
        while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}
