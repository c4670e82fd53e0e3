/*
 * Turns the panel's state and details into the rows of the settings page. sections() builds the
 * whole list anew on each call, in display order, and keeps nothing between calls, so equal input
 * gives equal rows. Small lambdas inside it fill in one row or return a changed copy, and the word
 * functions before it turn states and counts into text. A row only names its action and says what
 * to reload afterwards; nothing here runs an action.
 */
#include "Sources/Panel/PanelSettingsRows.h"

#include "Sources/Panel/TourWords.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {

// The switch has no default, so a compiler that checks switches over enums can point out a state
// that was added without words.
std::string PanelSettingsRows::cameraWords(ActivationState state) {
    switch (state) {
        case ActivationState::unknown: return "Checking";
        case ActivationState::notInstalled: return std::string(ActivationPolicy::offText);
        case ActivationState::submitting: return std::string(ActivationPolicy::turningOnText);
        case ActivationState::needsApproval: return "Waiting for your OK";
        case ActivationState::activated: return "On";
        case ActivationState::deferred: return "Waiting for a call to end";
        case ActivationState::needsReboot: return ActivationPolicy::restartText();
        case ActivationState::deactivating: return "Turning off";
        case ActivationState::failed: return "Could not turn on";
    }
    // Reached only by a value that matches no case. Without this return such a value would run off
    // the end of the function, which is undefined behaviour.
    return "Checking";
}

// Only the driver's status decides the words; an install in progress does not show here.
std::string PanelSettingsRows::micDriverWords(MicDriverStatus status) {
    switch (status) {
        case MicDriverStatus::notBundled: return "Not in this copy";
        case MicDriverStatus::missing: return "Not installed";
        case MicDriverStatus::older: return "Update ready";
        case MicDriverStatus::current: return "Installed";
    }
    // A value outside the cases reads the same as a missing driver.
    return "Not installed";
}

// Zero and negative counts both read "None", 1 takes the singular, and 2 gives "2 phones".
std::string PanelSettingsRows::pairedWords(int64_t count) {
    if (count <= 0) return "None";
    if (count == 1) return "1 phone";
    return std::to_string(count) + " phones";
}

// The spaces keep a screen reader from joining the digits into one number: "12-34" gives "Pairing
// code 1 2 3 4".
std::string PanelSettingsRows::codeAccessibilityLabel(std::string_view code) {
    std::string label = "Pairing code ";
    bool first = true;
    for (char c : code) {
        // Comparing the characters directly does not depend on the locale and is defined for
        // negative char values, which isdigit() is not.
        if (c < '0' || c > '9') continue;
        if (!first) label += ' ';
        label += c;
        first = false;
    }
    return label;
}

// The order of the push_back calls is the order of the sections, and the order in each braced list
// is the order of its rows.
std::vector<SettingsSectionRows> PanelSettingsRows::sections(const PanelState& s, const PanelDetails& d) {
    using K = SettingsRow::Kind;
    using T = SettingsRow::Trailing;
    using A = SettingsAction;
    // Fields not set here keep the defaults of SettingsRow: enabled, off, nothing trailing and no
    // action.
    auto make = [](K kind, std::string title, std::string value = {}) {
        SettingsRow r;
        r.kind = kind;
        r.title = std::move(title);
        r.value = std::move(value);
        return r;
    };
    auto info = [&](std::string title, std::string value) { return make(K::info, std::move(title), std::move(value)); };
    auto action = [&](std::string title, std::string value, T trailing, bool enabled, A a) {
        SettingsRow r = make(K::action, std::move(title), std::move(value));
        r.trailing = trailing;
        r.enabled = enabled;
        r.action = a;
        return r;
    };
    // Takes the row by value and returns the changed copy, so it can wrap a row in the middle of a
    // braced list.
    auto reload = [](SettingsRow r) {
        r.reloadsDetails = true;
        return r;
    };
    auto readAs = [](SettingsRow r, std::string name) {
        r.readAs = std::move(name);
        return r;
    };

    std::vector<SettingsSectionRows> out;

    SettingsRow autoConnect = make(K::toggle, "Connect automatically");
    autoConnect.on = d.autoConnect;
    autoConnect.action = A::toggleAutoConnect;
    // On does what `mirola --use` does, off what `--revert` does; on, it
    // turns off also with no phone there.
    SettingsRow usePhone = action("Use iPhone as mic and camera", "", d.usingPhone ? T::check : T::none,
                                  d.phonePresent || d.usingPhone, d.usingPhone ? A::restoreDevices : A::useIPhone);
    usePhone.marksState = true;
    out.push_back({"iPhone or iPad",
                   {info("iPhone", d.phonePresent ? "Detected" : "Not detected"), info("Camera", d.cameraName),
                    info("Mic", d.micName), reload(usePhone),
                    reload(action("Restore previous devices", "", T::none, !d.usingPhone, A::restoreDevices)),
                    reload(autoConnect)}});

    SettingsRow code = make(K::code, "Code for a new phone", s.pairingCode);
    SettingsRow forget = action("Forget paired phones", "", T::none, s.pairedPhones > 0, A::forgetPhones);
    // The paired count and the code come from PanelState, not from the details, so this row asks
    // for a state refresh where the device rows ask for a reload.
    forget.refreshesState = true;
    const std::string address = sentenceStart(desktopWords.computers("\u2019")) + " address";
    out.push_back({"Paired phones",
                   {code, info(address, d.address.empty() ? "No network" : d.address),
                    info("Paired", pairedWords(s.pairedPhones)), forget}});

    const std::string settings(desktopWords.settings);
    // The one section whose length varies. Activated with access granted and no cameraDevice gives
    // 4 rows; with access not yet asked for it gives 6, as the access line and its button join in.
    std::vector<SettingsRow> camera{info("Mirola Camera", cameraWords(d.camera))};
    if (d.cameraDevice) camera.push_back(info("In call apps", *d.cameraDevice));
    if (d.camera == ActivationState::needsApproval)
        camera.push_back(action("Approve in " + settings, "", T::chevron, true, A::approveCamera));
    // Access matters only once the camera is activated. As the state has one value at a time,
    // these rows never stand beside the approval row above.
    if (d.camera == ActivationState::activated && d.cameraAccess != CameraAccess::granted) {
        // Any access that is neither granted nor notAsked is worded as a refusal.
        const bool notAsked = d.cameraAccess == CameraAccess::notAsked;
        camera.push_back(info("Camera access", notAsked ? "Waiting for your OK" : "Not allowed"));
        camera.push_back(action(notAsked ? "Allow camera access" : "Allow in " + settings, "", T::chevron, true,
                                A::allowCameraAccess));
    }
    camera.push_back(readAs(action("Turn on or update", "", T::none, true, A::installCamera),
                            "Turn on or update Mirola Camera"));
    camera.push_back(readAs(action("Remove", "", T::none, true, A::removeCamera), "Remove Mirola Camera"));
    camera.push_back(action("Full camera window", "", T::chevron, true, A::openPreview));
    out.push_back({"Camera", std::move(camera)});

    // The first input marked as default wins. If none is marked the value stays empty, yet the row
    // is still enabled as long as there is an input to choose.
    std::string defaultMic;
    for (const auto& input : d.inputs) {
        if (input.isDefault) {
            defaultMic = input.name;
            break;
        }
    }
    out.push_back({"Microphone",
                   {action("Default microphone", defaultMic, T::upDown, !d.inputs.empty(), A::showInputs),
                    info("Mirola Mic", micDriverWords(d.micDriver)),
                    readAs(action("Install or reinstall", "", T::none, true, A::installMic),
                           "Install or reinstall Mirola Mic"),
                    readAs(action("Remove", "", T::none, true, A::removeMic), "Remove Mirola Mic"),
                    action("Mic level", "", T::chevron, true, A::openMeter),
                    action("Sound settings", "", T::chevron, true, A::openSoundSettings)}});

    SettingsRow login = make(K::toggle, "Launch at login");
    login.on = s.launchAtLogin;
    login.action = A::toggleLogin;
    out.push_back({sentenceStart(desktopWords.computer),
                   {action("Set up Mirola", s.setupNeeded ? "Not finished" : "", T::chevron, true, A::setUp),
                    action(std::string(TourWords::settingsRow), "", T::chevron, true, A::showTour), login,
                    action("Quit Mirola", "", T::none, true, A::quit)}});

    // The row's value stays empty here; its kind is what tells it apart from an info row.
    out.push_back({"About", {make(K::about, "Version")}});
    return out;
}

}  // namespace mirola
