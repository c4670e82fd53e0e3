#pragma once
// The newest picture of each device for the program composer, and whether
// anything that matters changed since the last composition, so the composer
// draws a new program only when the scene changed, a shown device delivered
// a newer picture, or a picture went stale or fresh. Generic over the
// picture type so it holds no image type of its own. No lock: its one owner
// serialises access.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "CameraCore/Vantry/VantryScene.h"

namespace mirola {

struct VantryTiming {
    // A picture received this long ago or longer is not composed.
    static constexpr double staleAfter = 2.0;
};

template <typename Picture>
class VantryInputs {
public:
    struct Entry {
        Picture picture;
        double receivedAt = 0;  // camera-clock seconds
    };

    struct Changed {
        std::map<std::string, Picture> pictures;
        double newest = 0;
    };

    VantryInputs() = default;

    void store(Picture picture, const std::string& device, double receivedAt) {
        pictures_.insert_or_assign(device, Entry{std::move(picture), receivedAt});
    }

    // Drops every other device's picture; the last composition stays known.
    void keep(const std::set<std::string>& only) {
        for (auto it = pictures_.begin(); it != pictures_.end();) {
            it = only.count(it->first) ? std::next(it) : pictures_.erase(it);
        }
    }

    void forgetComposed() { composed_.reset(); }

    void reset() {
        pictures_.clear();
        composed_.reset();
    }

    // The fresh pictures of the scene's cameras with the newest receipt time,
    // or none when that and the scene are as last composed. A change to "no
    // fresh picture" is remembered but also gives none.
    std::optional<Changed> takeChanged(const VantryScene& scene, double now) {
        std::map<std::string, double> receipts;
        for (const auto& [device, entry] : pictures_) {
            if (!isCamera(scene, device)) continue;
            // Written so that a NaN time never counts as fresh.
            if (!(now - entry.receivedAt < VantryTiming::staleAfter)) continue;
            receipts.emplace(device, entry.receivedAt);
        }
        // Compared in place: the unchanged case runs at the camera rate.
        if (composed_ && composed_->receipts == receipts && composed_->scene == scene) return std::nullopt;
        composed_ = Signature{scene, std::move(receipts)};
        if (composed_->receipts.empty()) return std::nullopt;

        Changed changed;
        bool first = true;
        for (const auto& [device, receivedAt] : composed_->receipts) {
            changed.pictures.emplace(device, pictures_.at(device).picture);
            if (first || receivedAt > changed.newest) changed.newest = receivedAt;
            first = false;
        }
        return changed;
    }

    const std::map<std::string, Entry>& pictures() const { return pictures_; }
    bool hasComposed() const { return composed_.has_value(); }
    // The last look found no fresh picture of any scene camera.
    bool composedNothing() const { return composed_ && composed_->receipts.empty(); }

private:
    struct Signature {
        VantryScene scene;
        std::map<std::string, double> receipts;
    };

    static bool isCamera(const VantryScene& scene, const std::string& device) {
        for (const auto& id : scene.cameras) {
            if (id == device) return true;
        }
        return false;
    }

    std::map<std::string, Entry> pictures_;
    std::optional<Signature> composed_;
};

}  // namespace mirola
