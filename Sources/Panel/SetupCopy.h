#pragma once
// What the wizard's detail pane says for every step and state, which primary
// button it offers, and what that button does. Plain values in and out.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Sources/Panel/SetupModel.h"

namespace mirola {

struct SetupCopy {
    std::string heading;
    std::string body;
    std::optional<std::string> key;  // none: no button, the status shows instead
    bool keyDisabled = false;
    std::vector<std::string> breadcrumbs;
    friend bool operator==(const SetupCopy&, const SetupCopy&) = default;
};

// What the wizard can do to the system. None of them waits for its outcome:
// outcomes arrive through the model's next refresh.
struct SetupActions {
    std::function<void()> openAppStore;
    std::function<void()> activateCamera;
    std::function<void()> openCameraApproval;
    std::function<void()> allowCameraAccess;
    std::function<void()> installMicDriver;
    std::function<void()> quit;
    // Stores the user's "I picked it" under "setupPickedInCall".
    std::function<void(bool)> storePickedInCall;
};

namespace SetupLinks {
inline constexpr const char* appStoreHost = "apps.apple.com";
inline constexpr const char* downloadAddress = "https://mirola.app/download";
// The App Store's search page for the phone app.
const std::string& phoneApp();
}  // namespace SetupLinks

namespace SetupCopyRules {
inline constexpr const char* pickedInCallKey = "setupPickedInCall";
SetupCopy copy(const SetupStep& step, const SetupRules::Inputs& facts);
SetupCopy cameraCopy(const SetupRules::Inputs& facts);
SetupCopy micCopy(MicDriverStatus status, const MicInstallPhase& phase);
}  // namespace SetupCopyRules

// Runs a step's primary action; only steps whose copy names a key have a
// button, so this is called only then. Step 5 calls `markPicked` and stores it.
void runPrimaryAction(const SetupStep& step, const SetupRules::Inputs& facts, const SetupActions& actions,
                      const std::function<void()>& markPicked);
void runPrimaryAction(const SetupStep& step, SetupModel& model, const SetupActions& actions);

}  // namespace mirola
