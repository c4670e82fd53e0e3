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
namespace mirola::realtime {

enum class Granted { kernel, realtimeKit, refused };

// What the app's sound threads ask for (1-99): below the sound servers' own
// threads, which RealtimeKit gives 20 at most.
constexpr int soundPriority = 10;

// The calling thread at real-time priority (SCHED_FIFO from the kernel;
// RealtimeKit's own policy, at most its MaxRealtimePriority, from it).
// Asking RealtimeKit sets the process's RLIMIT_RTTIME to its RTTimeUSecMax,
// as it requires: a real-time thread of the process that runs that long
// without sleeping is stopped by the kernel. The system bus is the one
// DBUS_SYSTEM_BUS_ADDRESS names, when set. Waits a second at most for
// RealtimeKit's answer.
Granted raiseThisThread(int priority);

}  // namespace mirola::realtime
