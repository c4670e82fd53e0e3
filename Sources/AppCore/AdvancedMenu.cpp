/*
 * Builds the advanced menu and the status item's look as plain data, without touching a device.
 * build() turns one MenuInputs into items from top to bottom, using the small factories below for
 * each kind of row. A chosen item is carried back as its MenuAction, with the device UID for a
 * microphone, and AppHost::perform acts on it.
 */
#include "Sources/AppCore/AdvancedMenu.h"

#include "Sources/Words/DesktopWords.h"

namespace mirola {

namespace {
// Leaves enabled at its default of false, so info rows and separators cannot be chosen; action()
// and submenu() set it themselves.
MenuItem item(MenuItem::Kind kind, std::string title = {}) {
    MenuItem m;
    m.kind = kind;
    m.title = std::move(title);
    return m;
}
MenuItem info(std::string title) { return item(MenuItem::Kind::info, std::move(title)); }
MenuItem separator() { return item(MenuItem::Kind::separator); }
MenuItem action(std::string title, MenuAction a, std::string key = {}, bool enabled = true, bool checked = false) {
    MenuItem m = item(MenuItem::Kind::action, std::move(title));
    m.key = std::move(key);
    m.action = a;
    m.enabled = enabled;
    m.checked = checked;
    return m;
}
// The kind of mark is kept apart from its state, so an item that is off still tells the drawing
// side whether it is a switch or one choice of several.
MenuItem toggle(std::string title, MenuAction a, std::string key, bool enabled, bool on,
                MenuItem::Toggle kind = MenuItem::Toggle::check) {
    MenuItem m = action(std::move(title), a, std::move(key), enabled, on);
    m.toggle = kind;
    return m;
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    MenuItem m = item(MenuItem::Kind::submenu, std::move(title));
    m.enabled = true;
    m.items = std::move(items);
    return m;
}
}  // namespace

// No default case, so a compiler can warn when a new status has no word; the last return serves a
// value outside the enum.
std::string_view statusWord(MicDriverStatus status) {
    switch (status) {
        case MicDriverStatus::notBundled: return "Not in this copy";
        case MicDriverStatus::missing: return "Not installed";
        case MicDriverStatus::older: return "Update ready";
        case MicDriverStatus::current: return "Installed";
    }
    return "Not installed";
}

// The result is a view and owns nothing. That holds for restartText() too, because it returns a
// reference to a static string that lives as long as the process.
std::string_view statusWord(ActivationState state) {
    switch (state) {
        case ActivationState::unknown: return "Checking";
        case ActivationState::notInstalled: return ActivationPolicy::offText;
        case ActivationState::submitting: return ActivationPolicy::turningOnText;
        case ActivationState::needsApproval: return "Waiting for your OK";
        case ActivationState::activated: return "On";
        case ActivationState::deferred: return "Waiting for a call to end";
        case ActivationState::needsReboot: return ActivationPolicy::restartText();
        case ActivationState::deactivating: return "Turning off";
        case ActivationState::failed: return "Could not turn on";
    }
    return "Checking";
}

namespace AdvancedMenu {

// Both are needed: with the phone as microphone but another default camera, the switch shows off
// and choosing it runs useNow.
bool inUse(const MenuInputs& in) { return in.micIsIPhone && in.cameraIsIPhone; }

std::vector<MenuItem> build(const MenuInputs& in) {
    bool detected = in.iphoneCamera || in.iphoneInput;
    bool using_ = inUse(in);
    std::vector<MenuItem> m;
    m.push_back(info(detected ? "iPhone detected" : "iPhone not detected"));
    m.push_back(info("  Camera \u00b7 " + in.defaultCameraName));
    m.push_back(info("  Mic \u00b7 " + in.defaultInputName.value_or("none")));
    m.push_back(separator());
    // A switch: on does what `mirola --use` does, off what `--revert` does.
    // On with no phone there (the phone gone, or `--use` without one), it
    // still turns off.
    m.push_back(toggle("Use iPhone as mic + camera", using_ ? MenuAction::revertNow : MenuAction::useNow, "u",
                       detected || using_, using_));
    // Runs the same action as the switch above when that is on, so it is enabled just when the
    // switch is off and would do the opposite.
    m.push_back(action("Restore previous devices", MenuAction::revertNow, {}, !using_));
    m.push_back(separator());
    m.push_back(action("Full camera window\u2026", MenuAction::openPreview, "p"));
    m.push_back(action("Mic level meter\u2026", MenuAction::openMeter, "l"));
    m.push_back(action("Sound settings\u2026", MenuAction::openSoundSettings));
    m.push_back(separator());

    std::vector<MenuItem> mics;
    for (const auto& d : in.inputs) {
        // The mark compares device IDs, while the choice itself travels as the UID below. With no
        // default input, no microphone is marked.
        MenuItem mic = toggle(d.name, MenuAction::selectMic, {}, true, in.defaultInputID && *in.defaultInputID == d.id,
                              MenuItem::Toggle::radio);
        mic.represented = d.uid;
        mics.push_back(std::move(mic));
    }
    m.push_back(submenu("Default microphone", std::move(mics)));

    m.push_back(submenu("Audio driver", {info("Status: " + std::string(statusWord(in.micDriver))), separator(),
                                         action("Install / reinstall\u2026", MenuAction::installAudioDriver),
                                         action("Remove\u2026", MenuAction::removeAudioDriver)}));

    // The rows that every state shares come first. A detail, which comes with a failure, takes the
    // place of the state's word in the status row.
    std::vector<MenuItem> camera{
        info("Status: " + (in.extension.detail.empty() ? std::string(statusWord(in.extension.state)) : in.extension.detail)),
        info(in.deviceListed ? "Device: listed" : "Device: not listed, camera access " + in.authorization),
        separator(),
        action("Install / update\u2026", MenuAction::installCameraExtension),
        action("Remove\u2026", MenuAction::removeCameraExtension),
    };
    // At most one more row follows, telling the user the next step. An activated extension gets
    // one only while camera access is not granted; the other states add nothing.
    switch (in.extension.state) {
        case ActivationState::needsApproval:
            camera.push_back(info("Turn on Mirola Camera in " + std::string(desktopWords.settings)));
            break;
        case ActivationState::needsReboot:
            camera.push_back(info(ActivationPolicy::restartText()));
            break;
        case ActivationState::activated:
            if (in.cameraAccess != CameraAccess::granted) camera.push_back(action("Allow camera access\u2026", MenuAction::allowCameraAccess));
            break;
        default:
            break;
    }
    m.push_back(submenu("Camera extension", std::move(camera)));
    m.push_back(separator());
    // The marks of both switches come from the inputs, so a choice shows only once the menu is
    // built again from a fresh look.
    m.push_back(toggle("Connect automatically", MenuAction::toggleAuto, {}, true, in.autoConnect));
    m.push_back(toggle("Launch at login", MenuAction::toggleLogin, {}, true, in.loginEnabled));
    m.push_back(separator());
    m.push_back(action("Quit Mirola", MenuAction::quit, "q"));
    return m;
}

}  // namespace AdvancedMenu

namespace StatusLooks {

// The device names matter only while in use: no default input then reads "mic: none". Otherwise
// the icon is dimmed to 0.45 and the tip is fixed.
StatusLook decide(bool inUse, const std::optional<std::string>& defaultInputName, const std::string& defaultCameraName) {
    if (inUse) {
        return {{"iphone.radiowaves.left.and.right", "iphone.gen3", "iphone"},
                1.0,
                "iPhone in use \u2014 mic: " + defaultInputName.value_or("none") + ", camera: " + defaultCameraName};
    }
    return {{"iphone.gen3", "iphone"}, 0.45, "Mirola \u2014 iPhone not in use"};
}

}  // namespace StatusLooks
}  // namespace mirola
