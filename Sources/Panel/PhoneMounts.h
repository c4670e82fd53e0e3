#pragma once
// Which way the phone is held. Each picture carries a mount code ("pu"/"pd"
// upright, "lr"/"ll" sideways); the memory keeps the code last seen for each
// orientation, so asking a phone to turn keeps its own way of being held.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Sources/AppCore/AppHost.h"

namespace mirola {

class Defaults;
class StreamServer;

struct MountMemory {
    std::string upright = "pu";
    std::string sideways = "lr";

    MountMemory() = default;
    // Unknown or missing values fall back to "pu" and "lr".
    MountMemory(const std::optional<std::string>& upright, const std::optional<std::string>& sideways);
    void saw(const std::optional<std::string>& mount);
    const std::string& mount(bool portrait) const { return portrait ? upright : sideways; }
    friend bool operator==(const MountMemory&, const MountMemory&) = default;
};

class PhoneMounts {
public:
    static constexpr std::string_view uprightKey = "seenMountUpright";
    static constexpr std::string_view sidewaysKey = "seenMountSideways";

    // The app's memory over the standard defaults, the shared facade and the
    // shared command server.
    static PhoneMounts& shared();
    PhoneMounts(Defaults& defaults, const StreamServer& server, std::function<void(std::string)> requestMount);

    // Main queue. Files the last picture's mount code, stores the memory
    // when a side changed, then runs `then`.
    void refresh(std::function<void()> then);
    // Refreshes, then offers the phone the remembered code of that orientation.
    void request(CameraOrientation orientation);
    const MountMemory& memory() const { return memory_; }

private:
    Defaults& defaults_;
    const StreamServer& server_;
    const std::function<void(std::string)> requestMount_;
    MountMemory memory_;
    // Held weakly by the callbacks, so a memory that is gone is never touched.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mirola
