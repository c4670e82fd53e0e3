#pragma once
// The status item's advanced menu as data, rebuilt from a fresh look at the
// devices each time it opens, and the status item's look. The drawing side
// turns these into real menu items; tests read them as they are.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Mic/Devices/MicDriverInstaller.h"
#include "Sources/AppCore/ActivationPolicy.h"
#include "Sources/AppCore/CameraInstaller.h"
#include "Sources/AppCore/CommandLine.h"

namespace mirola {

enum class MenuAction {
    none, useNow, revertNow, openPreview, openMeter, openSoundSettings, selectMic, installAudioDriver, removeAudioDriver,
    installCameraExtension, removeCameraExtension, allowCameraAccess, toggleAuto, toggleLogin, quit
};

struct MenuItem {
    enum class Kind { info, action, separator, submenu };
    // What an action is besides a command: a switch, on or off (a check
    // mark), or one choice of several (a radio mark); `checked` is its state.
    enum class Toggle { none, check, radio };
    Kind kind = Kind::info;
    std::string title;
    std::string key;  // key equivalent, empty for none
    MenuAction action = MenuAction::none;
    bool enabled = false;
    bool checked = false;
    Toggle toggle = Toggle::none;
    std::string represented;  // selectMic: the device UID
    std::vector<MenuItem> items;  // submenu

    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

std::string_view statusWord(MicDriverStatus status);
std::string_view statusWord(ActivationState state);

// Everything the menu shows, read at the moment it opens.
struct MenuInputs {
    // The phone's camera and microphone stand for a phone (PhoneDevices.h).
    bool iphoneCamera = false;
    bool iphoneInput = false;
    std::string defaultCameraName = "none";
    std::optional<std::string> defaultInputName;
    // They are the default input and the default camera.
    bool micIsIPhone = false;
    bool cameraIsIPhone = false;
    std::vector<DeviceEntry> inputs;
    std::optional<uint32_t> defaultInputID;
    MicDriverStatus micDriver = MicDriverStatus::missing;
    ActivationSnapshot extension;
    bool deviceListed = false;
    std::string authorization;  // the statistics' camera access text
    CameraAccess cameraAccess = CameraAccess::granted;
    bool autoConnect = false;
    bool loginEnabled = false;
};

namespace AdvancedMenu {
// The phone is in use: its microphone is the default input and its camera
// the default camera.
bool inUse(const MenuInputs& in);
std::vector<MenuItem> build(const MenuInputs& in);
}  // namespace AdvancedMenu

struct StatusLook {
    std::vector<std::string> symbols;  // first one the system can draw wins
    double alpha = 0.45;
    std::string toolTip;
    friend bool operator==(const StatusLook&, const StatusLook&) = default;
};

namespace StatusLooks {
StatusLook decide(bool inUse, const std::optional<std::string>& defaultInputName, const std::string& defaultCameraName);
}

}  // namespace mirola
