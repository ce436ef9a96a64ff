// What the two kinds of helper processes (the batch's bands and rounds, the server's
// requested tiles) share: how a helper is forked and how the helpers are reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// Forks up to count helpers, helper k running loop(k) and then ending; fewer when no more
// processes can be made. A helper writes no file: it ends at once with its parent, and a
// signal sent to it alone ends it without the parent's clean-up, which is not its own.
// Returns the helpers' ids.
std::vector<pid_t> forkHelpers(int count, const std::function<void(int)>& loop);

// Lowers the calling helper's scheduling priority by steps of nice (within the process's
// autogroup, against its parent's threads): its parent's short steps, woken often, then
// take a core from it at once instead of waiting behind its drawing.
void lowerPriority(int steps);

// Waits for every helper to end, killing them first when kill is set (helpers that stopped
// answering).
void reapHelpers(const std::vector<pid_t>& helpers, bool kill);

// How often a waiter looks for a helper gone: the longest a futexWait sleeps.
constexpr long pollNanoseconds = 20000000;

// Waits while word holds value, woken by futexWake or after pollNanoseconds; across
// processes (the word is in shared memory), so not the private form.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t value);
void futexWake(std::atomic<std::uint32_t>& word);
