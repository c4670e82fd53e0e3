#pragma once
// One host process per user: an advisory lock on "host.lock" in the app's
// data folder, held for the life of the process (the kernel drops it when the
// process ends). The holder writes its process id and start time into the
// file ("PID START"), so a second copy can find it and no later process given
// the same pid passes for it.
#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "Platform/Process/ProcessIdentity.h"

namespace mirola {

namespace HostInstanceLock {

inline constexpr const char* fileName = "host.lock";

// False only when another process holds the lock; any other failure is
// logged and the caller acts as host, so a broken folder never keeps the app
// from starting.
bool acquire(const std::filesystem::path& folder);
// The descriptor of the held lock, -1 when none is held.
int descriptor();
// The process the holder wrote, while it lives (for a file of an older
// app, which wrote only its pid: the live process with that pid).
std::optional<process::Identity> holder(const std::filesystem::path& folder);
// The holder when it is another run of this app: a process of this user
// whose program is named "mirola", also once an update replaced that file.
std::optional<process::Identity> runningApp(const std::filesystem::path& folder);

}  // namespace HostInstanceLock

namespace AppLocation {
// True when the standardised path lies under prefix/bin (the installed location).
bool isInstalled(const std::filesystem::path& executable, const std::filesystem::path& prefix);
// This process's executable (through /proc/self/exe).
std::filesystem::path ownExecutable();
// The executable of another process of this user, as the path it was
// started from (also once an update replaced that file); none when it is
// not ours or cannot be read.
std::optional<std::filesystem::path> executableOf(pid_t pid);
}  // namespace AppLocation

}  // namespace mirola
