#pragma once
// What this machine's processes are, judged the one way everywhere (the
// app's single-instance lock, the camera extension's manager, the camera
// bus's check of who connects): a process by its pid with its start time,
// so a later process given the same pid never passes for it, and its
// program by the path it was started from, also after an update put a new
// file in that place or removed it (the kernel then reads the program as
// "PATH (deleted)").
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mirola::process {

// One process, for good.
struct Identity {
    pid_t pid = 0;
    // Clock ticks after boot at which it started (field 22 of
    // /proc/PID/stat); 0 when not known.
    uint64_t started = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// The start time of a live process; none when no process has that pid or
// it has ended (a zombie counts as ended).
std::optional<uint64_t> startTimeOf(pid_t pid);
// The live process that has this pid now.
std::optional<Identity> identify(pid_t pid);
// Whether the process still runs: its pid names the one that started at
// its start time (any process with that pid when the start time is 0).
bool alive(const Identity& process);
// Sends signal to the process while it is the one that started at its start
// time (any, with 0), through a pidfd, so the pid cannot go to another
// process on the way. False when it has ended or the signal was refused.
bool signal(const Identity& process, int signal);

struct Program {
    // The path the process started it from.
    std::filesystem::path path;
    // Its file has been replaced or removed since.
    bool replaced = false;
    friend bool operator==(const Program&, const Program&) = default;
};
// The program a process runs; none when it cannot be read (the process
// ended, or /proc does not show it to us).
std::optional<Program> programOf(pid_t pid);
// Whether a live process runs executable (compared by its resolved path),
// also when that file was replaced or removed since it started.
bool runs(pid_t pid, const std::filesystem::path& executable);

}  // namespace mirola::process
