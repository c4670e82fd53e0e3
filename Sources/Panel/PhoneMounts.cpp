/*
 * Remembers the last mount code of each orientation across launches and uses it to ask the phone
 * to turn. request() goes through refresh(), so the newest picture's code is filed and stored
 * before one is chosen.
 */
#include "Sources/Panel/PhoneMounts.h"

#include "CameraCore/Link/CommandServer.h"
#include "Platform/Defaults/Defaults.h"
#include "Sources/Panel/FrameFeed.h"

namespace mirola {

MountMemory::MountMemory(const std::optional<std::string>& u, const std::optional<std::string>& s) {
    upright = (u == "pd" || u == "pu") ? *u : "pu";
    sideways = (s == "lr" || s == "ll") ? *s : "lr";
}

// A code touches only its own side, and an unknown one changes neither.
void MountMemory::saw(const std::optional<std::string>& mount) {
    if (!mount) return;
    if (*mount == "pd" || *mount == "pu") upright = *mount;
    if (*mount == "lr" || *mount == "ll") sideways = *mount;
}

PhoneMounts& PhoneMounts::shared() {
    // Never deleted, so no callback that is still under way at exit can find it destroyed.
    static PhoneMounts* mounts = new PhoneMounts(Defaults::standard(), StreamServer::shared(),
                                                 [](std::string code) { CommandServer::shared().requestMount(std::move(code)); });
    return *mounts;
}

PhoneMounts::PhoneMounts(Defaults& defaults, const StreamServer& server, std::function<void(std::string)> requestMount)
    : defaults_(defaults),
      server_(server),
      requestMount_(std::move(requestMount)),
      memory_(defaults.string(uprightKey), defaults.string(sidewaysKey)) {}

void PhoneMounts::refresh(std::function<void()> then) {
    std::weak_ptr<int> alive = alive_;
    server_.latestMount([this, alive, then = std::move(then)](std::optional<std::string> mount) {
        // Must come before any use of a member, as `this` may be gone by now.
        if (alive.expired()) return;
        MountMemory before = memory_;
        memory_.saw(mount);
        if (memory_ != before) {
            defaults_.setString(uprightKey, memory_.upright);
            defaults_.setString(sidewaysKey, memory_.sideways);
        }
        // Runs even when no mount came or nothing changed; request() relies on that.
        if (then) then();
    });
}

void PhoneMounts::request(CameraOrientation orientation) {
    std::weak_ptr<int> alive = alive_;
    refresh([this, alive, orientation] {
        if (alive.expired()) return;
        requestMount_(memory_.mount(orientation == CameraOrientation::portrait));
    });
}

}  // namespace mirola
