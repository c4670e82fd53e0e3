#pragma once
// Word that one file changed, by this process or another: written and closed,
// replaced by a rename (an atomic save), made or removed, also with the
// folders above it. inotify watches the deepest folder of the path that
// exists (the file's own folder once it is there), so a file replaced by a
// rename stays followed and a folder made later is followed into, and each
// folder above it for the name that leads on, so a folder of the path moved
// away or moved back into place (`mv`) is told as well. The handler runs on
// the queue, once per batch of changes read together, after the watches have
// moved to where the path now ends.
#include <filesystem>
#include <memory>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class FileWatch {
    struct Pass {};

public:
    // None when no watch can be made (no inotify, no folder of the path
    // readable).
    static std::shared_ptr<FileWatch> create(std::shared_ptr<SerialQueue> queue, const std::filesystem::path& file,
                                             Task onChange);
    struct State;
    FileWatch(Pass, std::shared_ptr<FdSource> source);
    // Stops; the descriptor is closed on the queue.
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

private:
    std::shared_ptr<FdSource> source_;
};

}  // namespace mirola
