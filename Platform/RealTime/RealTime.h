#pragma once
// Real-time priority for the threads that keep sound on time, got as the
// desktop's sound servers get theirs: from the kernel where this process
// may ask it directly (root, or a user given an RLIMIT_RTPRIO), else from
// RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus), which grants
// it to the threads of a user at the desktop, within its own limits. A
// desktop user's account allows no direct request, so without RealtimeKit a
// busy machine makes these threads late, which a call hears as gaps. Where
// neither answers, the thread runs on at normal priority; the log says so
// once.
#include <cstdint>

namespace mirola::realtime {

enum class Granted { kernel, realtimeKit, refused };

// What the app's sound threads ask for (1-99): below the sound servers' own
// threads, which RealtimeKit gives 20 at most.
constexpr int soundPriority = 10;

// How long asking RealtimeKit may take, all of it: the system bus's
// connection, RealtimeKit's limits and the grant.
constexpr double answerWithinSeconds = 1.0;

// After a system bus or RealtimeKit that did not answer in time, threads
// asking within this long are refused at once instead of each waiting
// again; the first to ask after it tries again.
constexpr double quietAfterLateSeconds = 30.0;

// The calling thread at real-time priority (SCHED_FIFO from the kernel;
// RealtimeKit's own policy, at most its MaxRealtimePriority, from it), for
// the thread alone: what it starts, threads or programs, begins at normal
// priority (SCHED_RESET_ON_FORK).
// Waits at most answerWithinSeconds; an answer that did not come in time is
// logged with what did not answer.
//
// Asking RealtimeKit sets the process's hard RLIMIT_RTTIME to its
// RTTimeUSecMax, as it requires: a real-time thread of the process that
// runs that long without sleeping is killed by the kernel, the whole
// process with it. So wherever the hard limit is finite the soft limit is
// kept at half of it at most (a lower one the process was started with
// stays), where the kernel warns with SIGXCPU; a thread that gets there
// drops to normal priority at once (as RealtimeKit's own watchdog drops
// threads of an overloaded system) and runs on, out of the kernel's reach,
// and standard error says so. The warning is handled from the first raise
// on, whatever limits the process was started with. The system bus is the
// one DBUS_SYSTEM_BUS_ADDRESS names, when set.
Granted raiseThisThread(int priority);

// Puts the margin above back where a library set the limit itself:
// PipeWire's real-time module sets the soft limit to the hard one when it
// gets RealtimeKit's grant for its threads.
void keepLimitMargin();

// How many threads dropped to normal priority at the warning so far.
uint64_t dropsAtLimit();

}  // namespace mirola::realtime
