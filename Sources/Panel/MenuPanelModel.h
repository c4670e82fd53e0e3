#pragma once
// The model behind the menu-bar panel. While the panel is open it keeps a
// cheap state (every second, main queue) and slower details (devices,
// installation, address; gathered on "mirola.panel.details" while the
// settings page shows) and the live thumbnail from a picture feed; each is
// published only when it changed. It reads the other services through
// PanelSources and never changes the system itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sources/AppCore/AdvancedMenu.h"
#include "Sources/AppCore/AppHost.h"
#include "Sources/Panel/FrameFeed.h"
#include "CameraCore/Phone/RouteWords.h"

namespace mirola {

struct PanelState {
    bool connected = false;
    std::string phoneName;
    bool cameraLive = false;
    bool micLive = false;
    bool launchAtLogin = false;
    std::optional<CameraOrientation> orientation;
    bool setupNeeded = false;
    std::string pairingCode;  // display form, "123 456"
    std::string invite;
    int64_t pairedPhones = 0;
    std::optional<MacRoute> route;
    bool askingPhone = false;
    int64_t devicesSending = 0;
    bool vantryRecording = false;
    friend bool operator==(const PanelState&, const PanelState&) = default;
};

struct PanelInput {
    std::string uid;
    std::string name;
    bool isDefault = false;
    friend bool operator==(const PanelInput&, const PanelInput&) = default;
};

struct PanelDetails {
    bool phonePresent = false;
    bool usingPhone = false;
    std::string cameraName;
    std::string micName;
    std::vector<PanelInput> inputs;
    bool autoConnect = false;
    ActivationState camera = ActivationState::unknown;
    CameraAccess cameraAccess = CameraAccess::granted;
    std::optional<std::string> cameraDevice;  // "Listed" / "Not listed"; none before the first load
    MicDriverStatus micDriver = MicDriverStatus::missing;
    std::string address;
    friend bool operator==(const PanelDetails&, const PanelDetails&) = default;
};

struct PanelCable {
    bool connected = false;
    std::string phoneName;
    bool askingOwner = false;
};

// What the model reads. The fast readers run on the main queue; `devices`
// and `address` on the details queue.
struct PanelSources {
    std::function<bool()> micLive;
    std::function<PanelCable()> cable;
    std::function<std::optional<std::string>()> talkingPhoneName;
    std::function<std::vector<std::string>()> talkingPhoneIDs;
    std::function<std::vector<std::string>()> seatedDevices;
    std::function<int64_t()> pairedCount;
    // Asking restarts the shown code's life.
    std::function<std::string()> showCode;
    std::function<std::string(const std::string& plainCode)> invite;
    std::function<MicDriverStatus()> micDriver;
    std::function<ActivationSnapshot()> activation;
    std::function<CameraAccess()> cameraAccess;
    std::function<bool()> recording;
    std::function<bool()> loginEnabled;
    std::function<MenuInputs()> devices;
    std::function<std::string()> address;
};

// What one refresh reads, so the rule itself is a plain function.
struct PanelReadings {
    bool micLive = false;
    PanelCable cable;
    std::optional<std::string> talkingPhoneName;
    std::vector<std::string> talkingPhoneIDs;
    std::vector<std::string> seatedDevices;
    int64_t pairedCount = 0;
    MicDriverStatus micDriver = MicDriverStatus::current;
    ActivationSnapshot activation;
    CameraAccess cameraAccess = CameraAccess::granted;
    bool recording = false;
};

namespace PanelRules {
inline constexpr double orientationHold = 4.0;
inline constexpr std::string_view listed = "Listed";
inline constexpr std::string_view notListed = "Not listed";

bool setupNeeded(MicDriverStatus micDriver, const ActivationSnapshot& activation, CameraAccess access);
// The next state from the current one. `showCode` is asked only when a code
// is to show; `invite` turns the plain code into its link.
PanelState refresh(const PanelState& current, std::optional<bool> cameraLive, const PanelReadings& in,
                   bool showingSettings, const std::function<std::string()>& showCode,
                   const std::function<std::string(const std::string&)>& invite);
PanelDetails details(const MenuInputs& devices, std::string address, const ActivationSnapshot& activation,
                     CameraAccess access, MicDriverStatus micDriver);
// The shape of a picture: a square counts as horizontal.
CameraOrientation shapeOf(int64_t width, int64_t height);
}  // namespace PanelRules

// The live thumbnail, apart from the model so that pictures re-render only
// the views that show them.
class PanelPicture {
public:
    const ImageRef& image() const { return image_; }
    void set(ImageRef image);  // publishes only a different object
    void addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

private:
    ImageRef image_;
    std::vector<std::function<void()>> observers_;
};

class MenuPanelModel : public std::enable_shared_from_this<MenuPanelModel> {
    struct Pass {};

public:
    static constexpr double refreshInterval = 1.0;
    static constexpr double feedInterval = 1.0 / 30;
    static constexpr double detailsAgain = 0.5;
    static constexpr std::string_view detailsQueueLabel = "mirola.panel.details";

    static std::shared_ptr<MenuPanelModel> create(PanelSources sources, const StreamServer& server,
                                                  std::shared_ptr<Queue> mainQueue);
    MenuPanelModel(Pass, PanelSources sources, const StreamServer& server, std::shared_ptr<Queue> mainQueue);
    ~MenuPanelModel();

    // Main queue, all of them.
    const PanelState& state() const { return state_; }
    const PanelDetails& details() const { return details_; }
    bool showingSettings() const { return showingSettings_; }
    PanelPicture& picture() { return picture_; }
    int64_t ticks() const { return ticks_; }
    bool updating() const { return timer_ != nullptr; }

    // Observers run after a publication.
    void addStateObserver(std::function<void()> f) { stateObservers_.push_back(std::move(f)); }
    void addDetailsObserver(std::function<void()> f) { detailsObservers_.push_back(std::move(f)); }
    void addSettingsObserver(std::function<void()> f) { settingsObservers_.push_back(std::move(f)); }

    void startUpdating();
    void stopUpdating();
    void refreshState(std::optional<bool> cameraLive = std::nullopt);
    void loadDetails();
    void loadDetailsSoon();
    void setShowingSettings(bool on);
    void setLaunchAtLogin(bool on);
    // The user's pick: it holds against the pictures' shape for a while.
    void pickOrientation(CameraOrientation orientation);

    static ImageRef thumbnail(std::span<const uint8_t> jpeg) { return Thumbnail::decode(jpeg); }
    // The box (device pixels) the picture fills where it is shown: pictures are
    // decoded to cover it rather than at thumbnail size. Any thread.
    void setPictureBox(int width, int height) { pictureBox_->store(pack(width, height)); }
    // Pictures are decoded no more often than the panel's frames show them.
    static constexpr double decodeGap = 0.05;

private:
    void tick();
    void feedChanged(ImageRef image, bool streaming);
    void publishState(const PanelState& next);
    PanelReadings read() const;

    const PanelSources sources_;
    const StreamServer& server_;
    const std::shared_ptr<Queue> main_;
    const std::shared_ptr<Queue> detailsQueue_;
    PanelState state_;
    PanelDetails details_;
    bool showingSettings_ = false;
    PanelPicture picture_;
    std::shared_ptr<TimerSource> timer_;
    int64_t ticks_ = 0;
    double keepOrientationUntil_ = -1e18;
    std::shared_ptr<FrameFeed> feed_;
    static uint64_t pack(int width, int height) {
        return width > 0 && height > 0 ? (uint64_t(uint32_t(width)) << 32) | uint32_t(height) : 0;
    }
    const std::shared_ptr<std::atomic<uint64_t>> pictureBox_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::vector<std::function<void()>> stateObservers_, detailsObservers_, settingsObservers_;
};

}  // namespace mirola
