#pragma once
// The setup wizard's state: once a second while its window is open it reads
// what the rest of the app says about each of the five steps, turns that
// into the steps with their status words, counts progress and keeps the
// step whose detail shows. It only reads; the wizard acts through its actions.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Mic/Devices/MicDriverInstaller.h"
#include "Platform/Dispatch/Queue.h"
#include "Sources/AppCore/CameraInstaller.h"
#include "Sources/Panel/FrameFeed.h"

namespace mirola {

struct SetupStep {
    int id = 1;
    std::string title;
    std::string status;
    bool done = false;
    uint32_t tint = 0;  // 0xRRGGBB shown when done
    friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

// What the model reads; all on the main queue.
struct SetupSources {
    std::function<MicDriverStatus()> micStatus;
    std::function<ActivationSnapshot()> activation;
    std::function<CameraAccess()> cameraAccess;
    // A phone reaches the computer other than by pictures: sound, cable, heard lately.
    std::function<bool()> phoneHeard;
    std::function<void()> refreshUnlessActivating;
    // Delivers the installer's phase at once and on every change until the
    // returned handle is dropped.
    std::function<std::shared_ptr<void>(std::function<void(const MicInstallPhase&)>)> watchPhase;
};

namespace SetupRules {
inline constexpr int stepCount = 5;
inline constexpr uint32_t lime = 0xC6F06A;
inline constexpr uint32_t lilac = 0xBBA8F7;
// The camera step's title and the button that opens the desktop's settings.
inline constexpr std::string_view cameraTitle = "Turn on the camera";
inline constexpr std::string_view openSettings = "Open settings";

struct Inputs {
    bool phoneReady = false;
    ActivationSnapshot camera;
    CameraAccess cameraAccess = CameraAccess::granted;
    MicDriverStatus micStatus = MicDriverStatus::missing;
    MicInstallPhase micPhase;
    bool pickedInCall = false;
    bool misplaced = false;
};

bool mustMove(const Inputs& in);
std::string cameraStatus(const Inputs& in);
std::string micStatus(const Inputs& in);
std::vector<SetupStep> steps(const Inputs& in);
std::string progress(const std::vector<SetupStep>& steps);
int firstOpenStep(const std::vector<SetupStep>& steps);
}  // namespace SetupRules

class SetupModel : public std::enable_shared_from_this<SetupModel> {
    struct Pass {};

public:
    static std::shared_ptr<SetupModel> create(SetupSources sources, const StreamServer& server,
                                              std::shared_ptr<Queue> mainQueue, bool misplaced, bool pickedInCall);
    SetupModel(Pass, SetupSources sources, const StreamServer& server, std::shared_ptr<Queue> mainQueue, bool misplaced,
               bool pickedInCall);
    ~SetupModel();

    const SetupRules::Inputs& inputs() const { return in_; }
    std::vector<SetupStep> steps() const { return SetupRules::steps(in_); }
    std::string progress() const { return SetupRules::progress(steps()); }
    bool mustMove() const { return SetupRules::mustMove(in_); }
    bool misplaced() const { return in_.misplaced; }
    int open() const { return open_; }
    int64_t ticks() const { return ticks_; }
    bool updating() const { return timer_ != nullptr; }

    // Written by the views without comparing.
    void setOpen(int step);
    void setPickedInCall(bool on);
    void addObserver(std::function<void()> f) { observers_.push_back(std::move(f)); }

    // A step from 1 to 5, or none for the first one not done.
    void startUpdating(std::optional<int> opening);
    void stopUpdating();

private:
    void refresh(std::function<void()> then);
    void refreshMic();
    void tick();
    void publish();

    const SetupSources sources_;
    const StreamServer& server_;
    const std::shared_ptr<Queue> main_;
    SetupRules::Inputs in_;
    int open_ = 1;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<void> phaseWatch_;
    int64_t ticks_ = 0;
    std::vector<std::function<void()>> observers_;
};

}  // namespace mirola
