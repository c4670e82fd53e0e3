#pragma once
// One host process per user: an advisory lock on "host.lock" in the app's
// data folder, held for the life of the process (the kernel drops it when the
// process ends). The holder writes its process id into the file so a second
// copy can find it.
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace mirola {

namespace HostInstanceLock {

inline constexpr const char* fileName = "host.lock";

// False only when another process holds the lock; any other failure is
// logged and the caller acts as host, so a broken folder never keeps the app
// from starting.
bool acquire(const std::filesystem::path& folder);
// The descriptor of the held lock, -1 when none is held.
int descriptor();
// The process id the holder wrote, when the file names a live process.
std::optional<pid_t> holder(const std::filesystem::path& folder);

}  // namespace HostInstanceLock

namespace AppLocation {
// True when the standardised path lies under prefix/bin (the installed location).
bool isInstalled(const std::filesystem::path& executable, const std::filesystem::path& prefix);
// This process's executable (through /proc/self/exe).
std::filesystem::path ownExecutable();
// The executable of another process of this user; none when it is not ours
// or cannot be read.
std::optional<std::filesystem::path> executableOf(pid_t pid);
}  // namespace AppLocation

}  // namespace mirola
