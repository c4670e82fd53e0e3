/*
 * Keeps the panel's state, details and thumbnail, and tells observers when one of them changes. A
 * timer on the main queue reads the sources each second and passes the readings through
 * PanelRules::refresh, while the picture feed reports images and whether the camera streams.
 * Details take a detour: fast values are read on the main queue, slow ones on a serial queue, and
 * the result returns to the main queue to be compared and stored. Work that leaves the main queue
 * holds the model weakly, so it does not prolong its life.
 */
#include "Sources/Panel/MenuPanelModel.h"

#include <set>

#include "CameraCore/Link/PairingCode.h"
#include "CameraCore/Vantry/VantryControl.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

bool PanelRules::setupNeeded(MicDriverStatus micDriver, const ActivationSnapshot& activation, CameraAccess access) {
    // Other driver statuses count as good enough, and the answer then rests on the camera, which
    // needs both access and activation.
    if (micDriver == MicDriverStatus::missing || micDriver == MicDriverStatus::older) return true;
    return !(access == CameraAccess::granted && activation.state == ActivationState::activated);
}

PanelState PanelRules::refresh(const PanelState& current, std::optional<bool> cameraLive, const PanelReadings& in,
                               bool showingSettings, const std::function<std::string()>& showCode,
                               const std::function<std::string(const std::string&)>& invite) {
    // Starting from a copy carries over what no reading supplies: the launch-at-login flag and the
    // orientation.
    PanelState s = current;
    // The timer's refresh passes no value and so keeps the last one; the feed passes one when
    // streaming starts or stops.
    if (cameraLive) s.cameraLive = *cameraLive;
    s.micLive = in.micLive;
    const bool talking = in.talkingPhoneName.has_value();
    s.connected = s.cameraLive || s.micLive || in.cable.connected || talking;
    // A cable whose phone has not given a name falls back to the talking phone's name, or to empty
    // text.
    if (in.cable.connected && !in.cable.phoneName.empty()) {
        s.phoneName = in.cable.phoneName;
    } else {
        s.phoneName = in.talkingPhoneName.value_or("");
    }
    // The cable wins over other signs: a phone that is plugged in and also talking shows as USB.
    if (in.cable.connected) {
        s.route = MacRoute::usb;
    } else if (s.cameraLive || s.micLive || talking) {
        s.route = MacRoute::wifi;
    } else {
        s.route.reset();
    }
    s.askingPhone = in.cable.askingOwner;
    s.setupNeeded = setupNeeded(in.micDriver, in.activation, in.cameraAccess);
    s.pairedPhones = in.pairedCount;
    // A phone already in use shows no code unless the settings page is open.
    const bool busy = s.cameraLive || s.micLive || in.cable.connected;
    std::string code = (!busy || showingSettings) ? showCode() : std::string();
    s.pairingCode = PairingCode::display(code);
    s.invite = code.empty() ? std::string() : invite(code);
    s.devicesSending = int64_t(VantryControl::devicesSending(in.talkingPhoneIDs, in.seatedDevices));
    s.vantryRecording = in.recording;
    return s;
}

PanelDetails PanelRules::details(const MenuInputs& devices, std::string address, const ActivationSnapshot& activation,
                                 CameraAccess access, MicDriverStatus micDriver) {
    PanelDetails d;
    d.phonePresent = devices.iphoneCamera || devices.iphoneInput;
    d.usingPhone = AdvancedMenu::inUse(devices);
    d.cameraName = devices.defaultCameraName;
    // The word "none" means there is no default input; a default input without a known name gives
    // empty text instead.
    if (!devices.defaultInputID) {
        d.micName = "none";
    } else {
        d.micName = devices.defaultInputName.value_or("");
    }
    for (const auto& input : devices.inputs)
        d.inputs.push_back({input.uid, input.name, devices.defaultInputID && input.id == *devices.defaultInputID});
    d.autoConnect = devices.autoConnect;
    d.camera = activation.state;
    d.cameraAccess = access;
    d.cameraDevice = std::string(devices.deviceListed ? listed : notListed);
    d.micDriver = micDriver;
    d.address = std::move(address);
    return d;
}

CameraOrientation PanelRules::shapeOf(int64_t width, int64_t height) {
    return width >= height ? CameraOrientation::horizontal : CameraOrientation::portrait;
}

void PanelPicture::set(ImageRef image) {
    // Compares the objects, not their pixels, so an equal picture decoded anew is still published.
    if (image == image_) return;
    image_ = std::move(image);
    for (const auto& f : observers_) f();
}

std::shared_ptr<MenuPanelModel> MenuPanelModel::create(PanelSources sources, const StreamServer& server,
                                                       std::shared_ptr<Queue> mainQueue) {
    return std::make_shared<MenuPanelModel>(Pass{}, std::move(sources), server, std::move(mainQueue));
}

// The private Pass type leaves create as the way in for outside code. The model must be owned by a
// shared pointer, because its callbacks are built on weak_from_this.
MenuPanelModel::MenuPanelModel(Pass, PanelSources sources, const StreamServer& server, std::shared_ptr<Queue> mainQueue)
    : sources_(std::move(sources)),
      server_(server),
      main_(std::move(mainQueue)),
      detailsQueue_(SerialQueue::create(std::string(detailsQueueLabel))) {}

MenuPanelModel::~MenuPanelModel() {
    if (timer_) timer_->cancel();
}

// Takes the quick readings for one refresh, on the main queue. Devices and address are left to
// loadDetails, and showCode is left to the rule because calling it has an effect.
PanelReadings MenuPanelModel::read() const {
    PanelReadings r;
    r.micLive = sources_.micLive();
    r.cable = sources_.cable();
    r.talkingPhoneName = sources_.talkingPhoneName();
    r.talkingPhoneIDs = sources_.talkingPhoneIDs();
    r.seatedDevices = sources_.seatedDevices();
    r.pairedCount = sources_.pairedCount();
    r.micDriver = sources_.micDriver();
    r.activation = sources_.activation();
    r.cameraAccess = sources_.cameraAccess();
    r.recording = sources_.recording();
    return r;
}

void MenuPanelModel::publishState(const PanelState& next) {
    if (next == state_) return;
    state_ = next;
    // The new state is stored first, so observers can read it through state(). An observer must
    // not add another from inside this loop, since the vector being walked could reallocate.
    for (const auto& f : stateObservers_) f();
}

void MenuPanelModel::refreshState(std::optional<bool> cameraLive) {
    publishState(PanelRules::refresh(state_, cameraLive, read(), showingSettings_, sources_.showCode, sources_.invite));
}

void MenuPanelModel::startUpdating() {
    if (timer_) return;
    // The login item is read here and not in the periodic refresh, so a change made elsewhere
    // shows after the next start.
    setLaunchAtLogin(sources_.loginEnabled());
    refreshState();
    std::weak_ptr<MenuPanelModel> weak = weak_from_this();
    // The feed is built once and reused by later starts, whereas the timer is made anew each time.
    if (!feed_) {
        // Captures the shared box and not the model, so decoding needs no access to main-queue
        // state. Zero means no box has been set; otherwise the width sits in the upper 32 bits and
        // the height in the lower.
        auto decode = [box = pictureBox_](std::span<const uint8_t> jpeg) {
            const uint64_t b = box->load();
            if (b == 0) return thumbnail(jpeg);
            return Thumbnail::decodeCovering(jpeg, int(b >> 32), int(b & 0xFFFFFFFFu));
        };
        feed_ = FrameFeed::create(feedInterval, std::move(decode),
                                  [weak](ImageRef image, bool streaming) {
                                      if (auto self = weak.lock()) self->feedChanged(std::move(image), streaming);
                                  },
                                  server_, main_);
    }
    feed_->setDecodeGap(decodeGap);
    feed_->start();
    timer_ = main_->makeTimer([weak] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->schedule(refreshInterval, refreshInterval);
}

void MenuPanelModel::stopUpdating() {
    if (timer_) {
        timer_->cancel();
        // Clearing the pointer is what lets startUpdating pass its guard again, and what makes
        // updating() false.
        timer_.reset();
    }
    if (feed_) feed_->stop();
}

void MenuPanelModel::tick() {
    refreshState();
    ++ticks_;
    // With a tick each second the open settings page reloads its details about every three
    // seconds.
    if (showingSettings_ && ticks_ % 3 == 0) loadDetails();
}

void MenuPanelModel::loadDetails() {
    ActivationSnapshot activation = sources_.activation();
    CameraAccess access = sources_.cameraAccess();
    MicDriverStatus micDriver = sources_.micDriver();
    std::weak_ptr<MenuPanelModel> weak = weak_from_this();
    // The functions are copied into locals so that the block below captures no member, and
    // therefore not the bare this pointer.
    auto devices = sources_.devices;
    auto address = sources_.address;
    auto main = main_;
    detailsQueue_->async([=] {
        PanelDetails d = PanelRules::details(devices(), address(), activation, access, micDriver);
        main->async([weak, d = std::move(d)] {
            auto self = weak.lock();
            // The comparison waits until here because details_ belongs to the main queue. Loads
            // finish in the order they were asked for, as the details queue is serial.
            if (!self || d == self->details_) return;
            self->details_ = d;
            for (const auto& f : self->detailsObservers_) f();
        });
    });
}

void MenuPanelModel::loadDetailsSoon() {
    loadDetails();
    std::weak_ptr<MenuPanelModel> weak = weak_from_this();
    // The second load, half a second later, picks up a change that had not yet taken effect at the
    // first.
    main_->asyncAfter(detailsAgain, [weak] {
        if (auto self = weak.lock()) self->loadDetails();
    });
}

void MenuPanelModel::setShowingSettings(bool on) {
    if (on == showingSettings_) return;
    showingSettings_ = on;
    for (const auto& f : settingsObservers_) f();
    if (on) loadDetails();
    // Refreshed at once because the flag decides whether a busy phone shows a code; otherwise the
    // page would wait for the next tick.
    refreshState();
}

void MenuPanelModel::setLaunchAtLogin(bool on) {
    PanelState next = state_;
    next.launchAtLogin = on;
    publishState(next);
}

void MenuPanelModel::pickOrientation(CameraOrientation orientation) {
    // A pick at time 100 holds until 104: a picture at 103.9 leaves the orientation alone, one at
    // 104 may change it.
    keepOrientationUntil_ = main_->now() + PanelRules::orientationHold;
    PanelState next = state_;
    next.orientation = orientation;
    publishState(next);
}

void MenuPanelModel::feedChanged(ImageRef image, bool streaming) {
    // The services are read again when streaming flips, not for each of up to 30 pictures a
    // second.
    if (streaming != state_.cameraLive) refreshState(streaming);
    if (!image) {
        picture_.set(nullptr);
        return;
    }
    // The shape is measured before the image is moved into picture_, which leaves the local
    // pointer empty.
    CameraOrientation shape = PanelRules::shapeOf(image->width(), image->height());
    picture_.set(std::move(image));
    if (main_->now() >= keepOrientationUntil_ && state_.orientation != shape) {
        PanelState next = state_;
        next.orientation = shape;
        publishState(next);
    }
}

}  // namespace mirola
