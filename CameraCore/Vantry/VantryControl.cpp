/*
 * Holds who takes part and what the user arranged, and works out from them the scene to show.
 * Membership changes through refresh(), remove() and setCamera() end in settle(), which rebuilds
 * the camera list and the order from devices_ and camerasOff_. Edits such as cut() and move() end
 * automatic switching first. feedLevels() stores only a decision, and program() lays it over a
 * copy, so scene_ itself is untouched by automatic switching.
 */
#include "CameraCore/Vantry/VantryControl.h"

#include <algorithm>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"

namespace mirola {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void eraseAll(std::vector<std::string>& ids, const std::string& id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Layouts where a hand arrangement puts its first camera in the big spot.
bool bigFromOrder(LayoutKind layout) {
    return layout == LayoutKind::full || layout == LayoutKind::pictureInPicture || layout == LayoutKind::mainStrip ||
           layout == LayoutKind::mainTwo;
}

// Short and printable, for a log line about a stored value.
std::string excerpt(std::string_view text) {
    constexpr size_t limit = 120;
    std::string out;
    for (char c : text.substr(0, limit)) {
        // char may be signed, and bytes of 0x80 and up would then be negative and pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7f) ? '?' : c;
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace

VantryControl::VantryControl(const VantryScene& scene) {
    scene_ = scene;
    // Only the first four cameras become devices; settle() then rebuilds the scene's list from
    // them and drops a main or cut that fell outside.
    const size_t count = std::min(scene.cameras.size(), maxDevices);
    devices_.assign(scene.cameras.begin(), scene.cameras.begin() + static_cast<std::ptrdiff_t>(count));
    settle();
}

VantryControl::VantryControl(const std::optional<std::string>& saved, const VantryScene& base)
    : VantryControl([&] {
          VantryScene scene = base;
          if (saved) {
              if (auto read = VantryScene::fromJson(*saved)) {
                  scene.layout = read->layout;
                  scene.corner = read->corner;
              }
          }
          return scene;
      }()) {}

std::optional<std::string> VantryControl::savedScene() const {
    VantryScene saved;
    saved.layout = scene_.layout;
    saved.corner = scene_.corner;
    return saved.json();
}

std::optional<std::string> VantryControl::loadSaved(const Defaults& defaults) {
    const auto value = defaults.value(savedSceneKey);
    if (!value) return std::nullopt;
    // An object is accepted as well as a string and turned back into text; the replace handler
    // keeps dump() from throwing on bytes that are not valid UTF-8. Any other type leaves text
    // empty, so it is logged and returned as none.
    std::optional<std::string> text;
    if (value->is_string()) {
        text = value->get<std::string>();
    } else if (value->is_object()) {
        text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (!text || !VantryScene::fromJson(*text)) {
        const std::string shown = text ? *text : value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        log::error("Mirola vantry: saved scene under \"vantryScene\" cannot be read, using the current layout "
                   "and corner instead: " +
                   excerpt(shown));
    }
    return text;
}

bool VantryControl::storeSaved(Defaults& defaults, const std::optional<std::string>& data) {
    if (!data) return defaults.remove(savedSceneKey);
    return defaults.setString(savedSceneKey, *data);
}

// Must run after a change to devices_ or camerasOff_, so that the order, main and cut name only
// cameras that are on. A hand-made order keeps its surviving entries and takes newcomers at the
// end: from B, A, C, switching A off and on again gives B, C, A.
void VantryControl::settle() {
    scene_.cameras.clear();
    for (const auto& id : devices_) {
        if (!camerasOff_.count(id)) scene_.cameras.push_back(id);
    }
    if (arrangedByHand_) {
        std::vector<std::string> next;
        for (const auto& id : order_) {
            if (contains(scene_.cameras, id)) next.push_back(id);
        }
        const size_t kept = next.size();
        for (const auto& id : scene_.cameras) {
            if (std::find(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(kept), id) ==
                next.begin() + static_cast<std::ptrdiff_t>(kept)) {
                next.push_back(id);
            }
        }
        order_ = std::move(next);
    } else {
        order_ = scene_.cameras;
    }
    if (scene_.main && !contains(scene_.cameras, *scene_.main)) scene_.main.reset();
    if (scene_.cut && !contains(scene_.cameras, *scene_.cut)) scene_.cut.reset();
}

void VantryControl::autoOff() {
    if (!autoOn_) return;
    autoOn_ = false;
    autoEngine_.reset();
    autoDecision_ = AutoDecision::layout();
}

void VantryControl::refresh(const std::vector<std::string>& seated,
                            const std::function<bool(const std::string&)>& stillHere,
                            const std::vector<std::string>& unseated) {
    std::set<std::string> free(unseated_.begin(), unseated_.end());
    free.insert(unseated.begin(), unseated.end());
    // place() forgets the off switch of an id that is not among the devices, which is true of the
    // unseated ones while it runs, so their switches are set aside here and put back below.
    std::set<std::string> keptSwitches;
    for (const auto& id : camerasOff_) {
        if (contains(unseated, id)) keptSwitches.insert(id);
    }
    // Unseated devices are taken out before place() runs and appended afterwards, so they use none
    // of the four phone places.
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const std::string& id) { return free.count(id) > 0; }),
                   devices_.end());
    std::vector<std::string> phones;
    for (const auto& id : seated) {
        if (!free.count(id)) phones.push_back(id);
    }
    place(phones, stillHere);
    for (const auto& id : unseated) {
        if (!contains(devices_, id)) devices_.push_back(id);
    }
    camerasOff_.insert(keptSwitches.begin(), keptSwitches.end());
    unseated_ = unseated;
    settle();
}

void VantryControl::place(const std::vector<std::string>& seated,
                          const std::function<bool(const std::string&)>& stillHere) {
    const auto sending = [&](const std::string& id) { return contains(seated, id); };
    // A device stays while it sends, is still paired or has its camera off; a null stillHere
    // counts as not paired.
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [&](const std::string& id) {
                                      return !sending(id) && !(stillHere && stillHere(id)) && !camerasOff_.count(id);
                                  }),
                   devices_.end());
    for (auto it = camerasOff_.begin(); it != camerasOff_.end();) {
        it = contains(devices_, *it) ? std::next(it) : camerasOff_.erase(it);
    }
    for (const auto& id : seated) {
        if (contains(devices_, id)) continue;
        // At the limit the first device that is not sending gives up its place: with A, B, C, D
        // and B idle, E leads to A, C, D, E. If all four send, the newcomer is left out.
        if (devices_.size() >= maxDevices) {
            auto idle = std::find_if(devices_.begin(), devices_.end(), [&](const std::string& d) { return !sending(d); });
            if (idle != devices_.end()) {
                camerasOff_.erase(*idle);
                devices_.erase(idle);
            }
        }
        if (devices_.size() < maxDevices) devices_.push_back(id);
    }
}

void VantryControl::cut(int64_t number) {
    autoOff();
    // Numbers follow devices_, not the order, so arranging by hand does not renumber cameras. A
    // device whose camera is off keeps its number but cannot be cut to.
    if (number < 1 || static_cast<uint64_t>(number) > devices_.size()) return;
    const std::string& id = devices_[static_cast<size_t>(number - 1)];
    if (contains(scene_.cameras, id)) scene_.cut = id;
}

void VantryControl::uncut() {
    autoOff();
    scene_.cut.reset();
}

void VantryControl::setLayout(LayoutKind layout) {
    autoOff();
    scene_.layout = layout;
    scene_.cut.reset();
}

void VantryControl::setMain(const std::string& id) { move(id, 0); }

void VantryControl::move(const std::string& id, int64_t spot) {
    autoOff();
    const auto it = std::find(order_.begin(), order_.end(), id);
    if (it == order_.end()) return;
    if (spot < 0 || spot >= spots()) return;
    const auto s = static_cast<size_t>(spot);
    const auto i = static_cast<size_t>(it - order_.begin());
    // A spot past the last camera means the end of the list, so moving the last camera there
    // changes nothing and does not mark the order as made by hand.
    if (i == std::min(order_.size() - 1, s)) return;
    // An occupied spot trades places; an empty one sends the camera to the end. With A, B, C,
    // moving A to spot 1 gives B, A, C, while spot 3 of a four-spot layout gives B, C, A.
    if (s < order_.size()) {
        std::swap(order_[i], order_[s]);
    } else {
        std::string moved = order_[i];
        order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
        order_.push_back(std::move(moved));
    }
    arrangedByHand_ = true;
    scene_.main = order_.front();
}

void VantryControl::tap(const std::string& id) {
    autoOff();
    if (!contains(scene_.cameras, id)) return;
    const bool bigSpot = scene_.layout == LayoutKind::pictureInPicture || scene_.layout == LayoutKind::mainStrip ||
                         scene_.layout == LayoutKind::mainTwo;
    // Without a cut, a tap in a layout with a big spot puts the camera there; during a cut, or in
    // other layouts, it cuts to the camera.
    if (!scene_.cut && bigSpot) {
        move(id, 0);
    } else {
        scene_.cut = id;
    }
}

void VantryControl::remove(const std::string& id) {
    if (contains(unseated_, id)) return;
    eraseAll(devices_, id);
    eraseAll(order_, id);
    camerasOff_.erase(id);
    settle();
}

void VantryControl::setCamera(const std::string& id, bool on) {
    if (!contains(devices_, id)) return;
    if (on) {
        camerasOff_.erase(id);
    } else {
        camerasOff_.insert(id);
    }
    settle();
}

void VantryControl::setAuto(bool on) {
    autoOn_ = on;
    autoEngine_.reset();
    autoDecision_ = AutoDecision::layout();
}

std::optional<size_t> VantryControl::spot(const std::string& id) const {
    const auto it = std::find(order_.begin(), order_.end(), id);
    if (it == order_.end()) return std::nullopt;
    const auto i = static_cast<size_t>(it - order_.begin());
    if (i < static_cast<size_t>(spots())) return i;
    return std::nullopt;
}

VantryScene VantryControl::arranged() const {
    VantryScene out = scene_;
    out.cameras = order_;
    // settle() clears main when that camera leaves, so the front of the hand-made order stands in
    // for the big spot.
    if (arrangedByHand_ && bigFromOrder(scene_.layout)) {
        out.main = order_.empty() ? std::nullopt : std::optional<std::string>(order_.front());
    }
    return out;
}

VantryScene VantryControl::program() const {
    VantryScene out = arranged();
    // The decision can be older than the last membership change, so its device is looked up again;
    // when it counts, it overrides the user's cut in this copy only.
    if (autoOn_ && autoDecision_.isSolo() && contains(out.cameras, autoDecision_.device)) out.cut = autoDecision_.device;
    return out;
}

bool VantryControl::feedLevels(const std::map<std::string, double>& levels, const std::set<std::string>& micsOn,
                               double now) {
    if (!autoOn_) return false;
    std::set<std::string> counted;
    for (const auto& id : micsOn) {
        if (contains(order_, id)) counted.insert(id);
    }
    // Taken before the decision is replaced, since program() reads it; the result tells of a
    // changed scene, not of each new decision.
    const VantryScene before = program();
    autoDecision_ = autoEngine_.feed(levels, counted, now);
    return program() != before;
}

size_t VantryControl::devicesSending(const std::vector<std::string>& talking, const std::vector<std::string>& seated) {
    std::set<std::string> all(talking.begin(), talking.end());
    all.insert(seated.begin(), seated.end());
    return all.size();
}

}  // namespace mirola
