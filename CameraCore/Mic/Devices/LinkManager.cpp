#include "CameraCore/Mic/Devices/LinkManager.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "CameraCore/Mic/Devices/CallRouting.h"
#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/PhoneDevices.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ActivityBell.h"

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
    if (goneLook_) goneLook_->cancel();
    if (wake_) {
        if (arrivals_) arrivals_->forget(wake_);
        wake_->cancel();
    }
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

void LinkManager::setPhoneSending(SendingFor sending, ActivityBell* arrivals) {
    std::lock_guard lock(lock_);
    sending_ = std::make_shared<const SendingFor>(std::move(sending));
    arrivals_ = arrivals;
}

bool LinkManager::toldSending(const Defaults& defaults) { return defaults.boolean(phoneSendingKey).value_or(false); }

std::optional<double> LinkManager::sendingFor() const {
    std::shared_ptr<const SendingFor> sending;
    {
        std::lock_guard lock(lock_);
        sending = sending_;
    }
    return sending && *sending ? (*sending)() : std::nullopt;
}

bool LinkManager::phoneSends() const { return sendingFor().has_value(); }

LinkManager::Presence LinkManager::presence(bool sending) const {
    if (!sending) return {};
    return {cameras_->phoneCamera().has_value(), phoneInput().has_value()};
}

LinkManager::Presence LinkManager::presence() const { return presence(phoneSends()); }

bool LinkManager::micIsIPhone() const {
    const auto& hal = mic_.hal();
    const auto id = hal.defaultInputID();
    const auto input = phoneInput();
    return id && input && input->id == *id;
}

bool LinkManager::cameraIsIPhone() const {
    const auto camera = cameras_->phoneCamera();
    return camera && cameras_->defaultName() == camera->name;
}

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

std::optional<AudioInputDevice> LinkManager::phoneInput() const { return PhoneDevices::input(mic_.hal().allInputs()); }

bool LinkManager::useIPhone(bool includeMic, bool includeCamera) {
    bool ok = true;
    // A device that is not there cannot be made the default: that is a
    // failure to say, not a success.
    if (includeMic) {
        const auto input = phoneInput();
        if (!input) {
            ok = false;
        } else {
            // Also when it reads as the default already: the microphone it
            // takes over is remembered each time (the server may have made
            // ours the default on its own, or this view may be behind).
            ok = mic_.handToIPhone(*input);
        }
    }
    if (includeCamera) {
        const auto camera = cameras_->phoneCamera();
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
    {
        std::lock_guard lock(lock_);
        if (started_) return;
        started_ = true;
    }
    // Everything on the queue, the first look too: it reads the sound
    // server and the cameras.
    std::weak_ptr<LinkManager> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const bool present = self->presence().any();
        {
            std::lock_guard lock(self->lock_);
            self->lastPresent_ = present;
        }
        if (self->autoConnect() && present) self->useIPhone(true, true);
        self->timer_ = self->queue_->makeTimer([weak] {
            if (auto s = weak.lock()) s->tick();
        });
        self->wake_ = self->queue_->makeSignal([weak] {
            if (auto s = weak.lock()) s->tick();
        });
        self->goneLook_ = self->queue_->makeTimer([weak] {
            if (auto s = weak.lock()) s->lookIfGone();
        });
        self->watchChanges();
        // What changed before the listeners were in place is read now, and
        // what a run before this one told of a phone is told again.
        self->tick();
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

void LinkManager::rearm(bool sending) {
    // While a phone sends the clock keeps the tick: only the clock notices
    // it going quiet, and whether its devices are taken back turns on choices
    // nobody announces. So it does while the sound server is away (its reads
    // look for it again), and where changes go unannounced.
    const auto& system = mic_.hal().system();
    if (watching_ && !sending && system && system->reportsChanges()) {
        timer_->park();
    } else if (!timer_->isArmed()) {
        // On the beat the queue's other polls keep, so they share its wake-ups.
        timer_->scheduleOnBeat(tickInterval);
    }
}

void LinkManager::tell(bool sending) {
    if (told_ == sending) return;
    told_ = sending;
    if (toldSending(defaults_) != sending) defaults_.setBool(phoneSendingKey, sending);
}

bool LinkManager::takesBackInput() const {
    const auto& hal = mic_.hal();
    const auto id = hal.defaultInputID();
    if (!id) return false;
    const auto inputs = hal.allInputs();
    const auto current = AudioHAL::withID(*id, inputs);
    if (!current) return false;
    if (!audioname::contains(current->name, "blackhole") && !audioname::contains(current->name, "camo")) return false;
    // The hub holds its call microphone while a phone sends: taking that
    // back would only be undone by the hub, tick after tick.
    const auto call = CallMic::target(inputs, defaults_);
    return !call || call->id != current->id;
}

void LinkManager::lookWhenGone(std::optional<double> sendingFor) {
    if (!goneLook_) return;
    if (sendingFor && std::isfinite(*sendingFor))
        goneLook_->schedule(std::max(*sendingFor, 0.0) + goneLookAfter);
    else
        goneLook_->park();
}

void LinkManager::lookIfGone() {
    // Only a phone that went needs the whole tick; one that sent meanwhile
    // is looked at again when its new time runs out.
    const auto left = sendingFor();
    if (left)
        lookWhenGone(left);
    else
        tick();
}

void LinkManager::tick() {
    // Told of a phone's next arrival before looking, so none is missed.
    if (arrivals_ && wake_) arrivals_->await(wake_);
    const auto left = sendingFor();
    const bool sending = left.has_value();
    tell(sending);
    const bool present = presence(sending).any();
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
        // Any other default microphone is the user's choice and stays.
        if (automatic && !inUse() && takesBackInput()) useIPhone(true, true);
    }
    if (!sending && wasSending_) {
        // The phone went: its microphone stays, silent, so the one from
        // before comes back however ours became the default (unless the
        // user chose another meanwhile).
        mic_.phoneGone();
    } else if (!present && before && automatic) {
        // Its devices went while it sends.
        mic_.restore();
    }
    wasSending_ = sending;
    changed();
    if (sending && arrivals_ && wake_) arrivals_->forget(wake_);
    if (timer_) rearm(sending);
    lookWhenGone(left);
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
    const Presence present = presence();
    nlohmann::json report{
        {"iphone_camera_present", present.camera},
        {"iphone_mic_present", present.mic},
        {"default_camera", cameras_->defaultName()},
        {"default_mic", defaultInputName()},
        {"active", inUse()},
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
