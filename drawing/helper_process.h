// What the two kinds of helper processes (the batch's bands and rounds, the server's
// requested tiles) share: how a helper is forked and how the helpers are reaped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

// Forks a helper that runs loop and ends. A helper writes no file: it ends at once with its
// parent (parent: the caller's process id), and a signal sent to it alone ends it without
// the parent's clean-up, which is not its own. Returns the helper's id, or -1 when no
// process can be made.
pid_t forkHelper(pid_t parent, const std::function<void()>& loop);

// Waits for every helper to end, killing them first when kill is set (helpers that stopped
// answering).
void reapHelpers(const std::vector<pid_t>& helpers, bool kill);
