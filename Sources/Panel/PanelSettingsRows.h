#pragma once
// What the panel's settings page lists: six titled sections of rows, each
// row's words, state and the action it runs, computed from the model's
// state and details. The view only draws them.
#include <string>
#include <string_view>
#include <vector>

#include "Sources/Panel/MenuPanelModel.h"

namespace mirola {

enum class SettingsAction {
    none, useIPhone, restoreDevices, toggleAutoConnect, forgetPhones, approveCamera, allowCameraAccess, installCamera,
    removeCamera, openPreview, showInputs, installMic, removeMic, openMeter, openSoundSettings, setUp, showTour,
    toggleLogin, quit
};

struct SettingsRow {
    enum class Kind { info, action, toggle, code, about };
    enum class Trailing { none, chevron, upDown, check };
    Kind kind = Kind::info;
    std::string title;
    std::string value;
    Trailing trailing = Trailing::none;
    bool enabled = true;
    bool on = false;
    SettingsAction action = SettingsAction::none;
    // What assistive tools call the row where its title alone does not say
    // what it acts on (two sections each have a "Remove"); empty: the title.
    std::string readAs;
    // An action row whose check mark tells a state: read as a switch, on
    // while the mark shows.
    bool marksState = false;
    // After the action: reload the details (now and soon), or refresh the state.
    bool reloadsDetails = false;
    bool refreshesState = false;
    friend bool operator==(const SettingsRow&, const SettingsRow&) = default;
};

struct SettingsSectionRows {
    std::string title;
    std::vector<SettingsRow> rows;
};

namespace PanelSettingsRows {
inline constexpr std::string_view defaultVersion = "1.0";
std::string cameraWords(ActivationState state);
std::string micDriverWords(MicDriverStatus status);
std::string pairedWords(int64_t count);
// "Pairing code 1 2 3 4 5 6": the digits of the code, each a word.
std::string codeAccessibilityLabel(std::string_view code);
std::vector<SettingsSectionRows> sections(const PanelState& state, const PanelDetails& details);
}  // namespace PanelSettingsRows

}  // namespace mirola
