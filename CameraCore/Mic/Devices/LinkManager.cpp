#include "CameraCore/Mic/Devices/LinkManager.h"

#include <nlohmann/json.hpp>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "Platform/Defaults/Defaults.h"

namespace mirola {

std::shared_ptr<LinkManager> LinkManager::create(std::shared_ptr<Queue> queue, DefaultMic& mic,
                                                 std::shared_ptr<const LinkCameras> cameras, Defaults& defaults) {
    return std::make_shared<LinkManager>(Pass{}, std::move(queue), mic, std::move(cameras), defaults);
}

LinkManager::LinkManager(Pass, std::shared_ptr<Queue> queue, DefaultMic& mic,
                         std::shared_ptr<const LinkCameras> cameras, Defaults& defaults)
    : queue_(std::move(queue)), mic_(mic), cameras_(std::move(cameras)), defaults_(defaults) {}

LinkManager::~LinkManager() {
    if (timer_) timer_->cancel();
    if (wake_) wake_->cancel();
    if (const auto& system = mic_.hal().system(); system && soundToken_) system->removeListener(soundToken_);
}

bool LinkManager::autoConnect() const { return defaults_.boolean("autoConnect").value_or(false); }

std::string LinkManager::defaultInputName() const {
    const auto& hal = mic_.hal();
    const auto id = hal.defaultInputID();
    if (!id) return "none";
    // Named even when it is not among the listed inputs.
    if (auto d = AudioHAL::withID(*id, hal.allInputs())) return d->name;
    const auto name = hal.stringProperty(*id, AudioHAL::nameSelector);
    return name.empty() ? "none" : name;
}

bool LinkManager::micIsIPhone() const { return audioname::contains(defaultInputName(), "iphone"); }

bool LinkManager::iphonePresent() const { return cameras_->iphoneCamera() || mic_.hal().iphoneInput(); }

void LinkManager::setOnChange(std::function<void()> onChange) {
    std::lock_guard lock(lock_);
    onChange_ = std::move(onChange);
}

void LinkManager::changed() {
    std::function<void()> f;
    {
        std::lock_guard lock(lock_);
        f = onChange_;
    }
    if (f) f();
}

std::optional<AudioInputDevice> LinkManager::phoneInput() const {
    const auto inputs = mic_.hal().allInputs();
    for (const auto& d : inputs) {
        for (const auto& name : CallMic::micDriverNames())
            if (audioname::contains(d.name, name)) return d;
    }
    return mic_.hal().iphoneInput();
}

std::optional<LinkCameras::Camera> LinkManager::phoneCamera() const {
    if (auto own = cameras_->ownCamera()) return own;
    return cameras_->iphoneCamera();
}

bool LinkManager::useIPhone(bool includeMic, bool includeCamera) {
    bool ok = true;
    // A device that is not there cannot be made the default: that is a
    // failure to say, not a success.
    if (includeMic) {
        const auto input = phoneInput();
        if (!input) {
            ok = false;
        } else if (mic_.hal().defaultInputID() != input->id) {
            ok = mic_.handToIPhone(*input);
        }
    }
    if (includeCamera) {
        const auto camera = phoneCamera();
        if (!camera) {
            ok = false;
        } else if (cameras_->defaultName() != camera->name) {
            ok = cameras_->setDefault(camera->id) && ok;
        }
    }
    changed();
    return ok;
}

void LinkManager::start() {
    bool present;
    {
        std::lock_guard lock(lock_);
        if (started_) return;
        started_ = true;
    }
    present = iphonePresent();
    {
        std::lock_guard lock(lock_);
        lastPresent_ = present;
    }
    if (autoConnect() && present) useIPhone(true, true);
    std::weak_ptr<LinkManager> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->timer_ = self->queue_->makeTimer([weak] {
            if (auto s = weak.lock()) s->tick();
        });
        self->wake_ = self->queue_->makeSignal([weak] {
            if (auto s = weak.lock()) s->tick();
        });
        self->watchChanges();
        // What changed before the listeners were in place is read now.
        if (self->watching_) self->tick();
        else self->rearm();
    });
}

void LinkManager::watchChanges() {
    std::weak_ptr<Signal> wake = wake_;
    auto raise = [wake] {
        if (auto w = wake.lock()) w->raise();
    };
    const bool cameras = cameras_->watch(queue_, raise);
    if (const auto& system = mic_.hal().system()) soundToken_ = system->addChangeListener(raise);
    watching_ = cameras && soundToken_ != 0;
    if (watching_) return;
    // Some changes would go unheard: the clock keeps the tick, alone.
    if (const auto& system = mic_.hal().system(); system && soundToken_) system->removeListener(soundToken_);
    soundToken_ = 0;
}

void LinkManager::rearm() {
    bool present;
    {
        std::lock_guard lock(lock_);
        present = lastPresent_;
    }
    // While an iPhone is present the clock keeps the tick: whether its
    // devices are taken back also turns on choices nobody announces. So it
    // does while the sound server is away (its reads look for it again).
    const auto& system = mic_.hal().system();
    if (watching_ && !present && system && system->reportsChanges()) {
        timer_->park();
    } else if (!timer_->isArmed()) {
        // On the beat the main queue's other polls keep, so they share its wake-ups.
        timer_->scheduleOnBeat(tickInterval);
    }
}

void LinkManager::tick() {
    const bool present = iphonePresent();
    bool before;
    {
        std::lock_guard lock(lock_);
        before = lastPresent_;
        lastPresent_ = present;
    }
    const bool automatic = autoConnect();
    if (present && !before) {
        if (automatic) useIPhone(true, true);
    } else if (present && before) {
        const bool inUse = micIsIPhone() && audioname::contains(cameras_->defaultName(), "iphone");
        if (automatic && !inUse) {
            // Only a loopback or another phone app's microphone is taken back;
            // any other choice is the user's.
            const std::string input = defaultInputName();
            if (audioname::contains(input, "blackhole") || audioname::contains(input, "camo")) useIPhone(true, true);
        }
    } else if (!present && before) {
        if (automatic) {
            mic_.restore();
            changed();
        }
    }
    changed();
    if (timer_) rearm();
}

std::string LinkManager::statusJSON() const {
    const auto& hal = mic_.hal();
    const auto inputs = hal.allInputs();
    const auto defaultInput = hal.defaultInputID();
    const auto cameras = cameras_->all();
    nlohmann::json cams = nlohmann::json::array(), mics = nlohmann::json::array();
    for (const auto& c : cameras) cams.push_back({{"name", c.name}, {"uid", c.uid}});
    for (const auto& d : inputs) {
        mics.push_back({{"name", d.name}, {"uid", d.uid}, {"default", defaultInput == d.id}});
    }
    const std::string defaultCamera = cameras_->defaultName();
    const bool micIPhone = micIsIPhone();
    nlohmann::json report{
        {"iphone_camera_present", cameras_->iphoneCamera().has_value()},
        {"iphone_mic_present", hal.iphoneInput().has_value()},
        {"default_camera", defaultCamera},
        {"default_mic", defaultInputName()},
        {"active", micIPhone && audioname::contains(defaultCamera, "iphone")},
        {"auto_connect", autoConnect()},
        {"cameras", cams},
        {"mics", mics},
    };
    try {
        return report.dump(2);
    } catch (const nlohmann::json::exception&) {
        return "{}";  // a name that is not UTF-8
    }
}

}  // namespace mirola
