#pragma once
// The decision core of the multi-camera window: which devices belong to it,
// whose cameras are off, the order arranged by hand, the layout, the big
// camera, the cut and auto switching, and from these the scene the program
// shows. A plain value with no clock and no queue; the Vantry model owns one
// and changes it on the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Vantry/AutoSwitch.h"
#include "CameraCore/Vantry/VantryScene.h"

namespace mirola {

class Defaults;

class VantryControl {
public:
    static constexpr size_t maxDevices = 4;  // phones in the window
    static constexpr std::string_view savedSceneKey = "vantryScene";

    explicit VantryControl(const VantryScene& scene = VantryScene());
    // Layout and corner from the saved data when it reads as a scene, else
    // from `base`; cameras, main and cut always from `base`.
    VantryControl(const std::optional<std::string>& saved, const VantryScene& base);

    // The saved form: current layout and corner, no cameras, main or cut.
    std::optional<std::string> savedScene() const;

    // The saved data under "vantryScene", or none. Stored data that does not
    // read as a scene is logged (it is replaced by the next save) and given
    // back as it is, so the caller's fallback and its "changed?" test work.
    static std::optional<std::string> loadSaved(const Defaults& defaults);
    // Writes the data, or removes the key for none; false when the store
    // could not be written.
    static bool storeSaved(Defaults& defaults, const std::optional<std::string>& data);

    // Brings the devices in step with the phones sending now (`seated`), the
    // phones still paired (`stillHere`) and the non-phone devices.
    void refresh(const std::vector<std::string>& seated, const std::function<bool(const std::string&)>& stillHere,
                 const std::vector<std::string>& unseated);

    // Edits. Ids that are not devices, numbers and spots out of range
    // (negative ones too) are no-ops after the auto-off step.
    void cut(int64_t number);  // 1-based device number
    void uncut();
    void setLayout(LayoutKind layout);
    void setMain(const std::string& id);
    void move(const std::string& id, int64_t spot);
    void tap(const std::string& id);
    void remove(const std::string& id);
    void setCamera(const std::string& id, bool on);
    void setAuto(bool on);
    // Written straight into the scene: neither settles nor ends auto switching.
    void setCorner(Corner corner) { scene_.corner = corner; }

    int spots() const { return mirola::spots(scene_.layout); }
    std::optional<size_t> spot(const std::string& id) const;
    VantryScene arranged() const;
    VantryScene program() const;

    // One auto-switching step; true when it changed program().
    bool feedLevels(const std::map<std::string, double>& levels, const std::set<std::string>& micsOn, double now);

    // Distinct ids of both lists (the menu panel's device count).
    static size_t devicesSending(const std::vector<std::string>& talking, const std::vector<std::string>& seated);

    const VantryScene& scene() const { return scene_; }
    const std::vector<std::string>& devices() const { return devices_; }
    const std::set<std::string>& camerasOff() const { return camerasOff_; }
    const std::vector<std::string>& order() const { return order_; }
    bool arrangedByHand() const { return arrangedByHand_; }
    const std::vector<std::string>& unseated() const { return unseated_; }
    bool autoOn() const { return autoOn_; }
    const AutoSwitch& autoEngine() const { return autoEngine_; }
    const AutoDecision& autoDecision() const { return autoDecision_; }

    bool operator==(const VantryControl&) const = default;

private:
    void settle();
    void place(const std::vector<std::string>& seated, const std::function<bool(const std::string&)>& stillHere);
    void autoOff();

    VantryScene scene_;
    std::vector<std::string> devices_;
    std::set<std::string> camerasOff_;
    std::vector<std::string> order_;
    bool arrangedByHand_ = false;
    std::vector<std::string> unseated_;
    bool autoOn_ = false;
    AutoSwitch autoEngine_;
    AutoDecision autoDecision_;
};

}  // namespace mirola
