#include "CameraCore/Mic/Hub/AudioBridge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Log/Log.h"
#include "Platform/RealTime/RealTime.h"

namespace mirola {

namespace {

int16_t sampleAt(std::span<const uint8_t> payload, size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
}

std::mutex sharedSetupLock;
std::optional<AudioBridge::Setup> sharedSetup;

// The parts' setups from the hub's, its defaults filled in.
MicIntake::Setup intakeSetup(const AudioBridge::Setup& s) {
    return {s.queue, s.socketQueue, s.uptime, s.wall, s.arrivalClock, s.gate, s.loopbackOnly};
}
RingClock::Setup clockSetup(const AudioBridge::Setup& s) {
    return {s.queue, s.uptime, s.camera, s.ring, s.tapSlot, s.outputRoad, s.tuning};
}
HubWatchdog::Setup watchdogSetup(const AudioBridge::Setup& s) {
    return {s.watchdogQueue, s.queue, s.socketQueue, s.wall, s.camera, s.defaultInput, s.outputRoad, s.devices,
            s.defaults};
}

}  // namespace

// --- Set-up

void AudioBridge::prepareShared(Setup setup) {
    std::lock_guard lock(sharedSetupLock);
    sharedSetup = std::move(setup);
}

AudioBridge& AudioBridge::shared() {
    // Lives for the whole process, as its queues do; the holder is kept
    // too, so a leak check at exit sees it in use.
    static std::shared_ptr<AudioBridge>* const hub = [] {
        std::optional<Setup> prepared;
        {
            std::lock_guard lock(sharedSetupLock);
            prepared = std::move(sharedSetup);
        }
        Setup setup;
        if (prepared) {
            setup = std::move(*prepared);
        } else {
            setup.gate = PairingDesk::shared().gate();
        }
        auto made = create(std::move(setup));
        return new std::shared_ptr<AudioBridge>(std::move(made));
    }();
    return **hub;
}

std::shared_ptr<AudioBridge> AudioBridge::create(Setup setup) {
    // The datagrams and the ring clock keep the sound on time: on a busy
    // computer a late datagram runs the playout dry and a late beat skips
    // sound, so the hub queue runs at real-time priority, as the sound
    // servers' own threads do. What may wait on the sound server runs
    // apart, at normal priority.
    if (!setup.queue) {
        auto hub = SerialQueue::create("orvanex.audiobridge");
        hub->runRealTime(realtime::soundPriority);
        setup.queue = std::move(hub);
        if (!setup.watchdogQueue) setup.watchdogQueue = SerialQueue::create("orvanex.audiobridge.watchdog");
    }
    if (!setup.watchdogQueue) setup.watchdogQueue = setup.queue;
    if (!setup.socketQueue) {
        setup.socketQueue = std::dynamic_pointer_cast<SerialQueue>(setup.queue);
        if (!setup.socketQueue) setup.socketQueue = SerialQueue::create("orvanex.audiobridge.socket");
    }
    if (!setup.ring) setup.ring = &ShmAudio::shared();
    if (!setup.tapSlot) setup.tapSlot = std::make_shared<SoundTapSlot>();
    if (!setup.defaultInput) setup.defaultInput = std::make_shared<MicDefaultInput>();
    if (!setup.outputRoad) setup.outputRoad = std::make_shared<MicOutputRoad>();
    if (!setup.devices) setup.devices = std::make_shared<MicDeviceList>();
    auto hub = std::make_shared<AudioBridge>(Pass{}, std::move(setup));
    hub->wire();
    return hub;
}

AudioBridge::AudioBridge(Pass, Setup setup)
    : queue_(setup.queue),
      watchdogQueue_(setup.watchdogQueue),
      mainQueue_(setup.mainQueue),
      uptime_(setup.uptime),
      wall_(setup.wall),
      ring_(setup.ring),
      tapSlot_(setup.tapSlot),
      outputRoad_(setup.outputRoad),
      intake_(intakeSetup(setup)),
      clock_(clockSetup(setup)),
      watchdog_(watchdogSetup(setup)) {}

void AudioBridge::wire() {
    // The parts call back into the hub only while it lives: each holds it
    // weakly for the work it hands a queue, and calls the hooks from there.
    const std::weak_ptr<void> owner = weak_from_this();
    intake_.own(owner, [this](MicSocket::Datagram d) { receive(std::move(d)); });
    RingClock::Hooks beats;
    beats.drain = [this](double now, const RingClock::Hooks::Sink& sink, int limit, double staleBefore) {
        return intake_.drain(now, sink, limit, staleBefore);
    };
    beats.take = [this](MicSocket::Datagram d, double at) { take(std::move(d), at); };
    beats.dropped = [this](int64_t n) { intake_.dropStale(n); };
    beats.align = [this](LaneBlocks lanes, double at) { align(std::move(lanes), at); };
    clock_.own(owner, std::move(beats));
    HubWatchdog::Hooks looks;
    looks.live = [this] { return !lineup_.live().empty(); };
    looks.look = [this](double stoodStill) { return lookAtHub(stoodStill); };
    looks.micActive = [this] { return micActive_.load(); };
    looks.fitRing = [this](int frames) { clock_.fit(frames); };
    watchdog_.own(owner, std::move(looks));
    // A take's tap gets the beats from the one after it came, as each is
    // written: the beats due before it are run first.
    tapSlot_->setOnTapping([weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        s->queue_->sync([&] { s->clock_.tapComing(); });
    });
}

void AudioBridge::start(uint16_t port) {
    ring_->setup();
    queue_->async([weak = weak_from_this(), port] {
        auto self = weak.lock();
        if (!self || self->running_) return;
        self->running_ = true;
        if (self->watchdogQueue_->isCurrent()) {
            self->watchdog_.start();
        } else {
            self->watchdogQueue_->async([weak] {
                if (auto s = weak.lock()) s->watchdog_.start();
            });
        }
        self->intake_.listen(port);
    });
}

void AudioBridge::shutdown() {
    // The hub first: what it handed the watchdog queue before it stopped
    // (the watchdog's start, say) is then behind the watchdog's stop.
    queue_->sync([this] {
        intake_.stop();
        clock_.stop();
    });
    watchdogQueue_->sync([this] { watchdog_.stop(); });
}

// --- Datagrams

void AudioBridge::receive(MicSocket::Datagram datagram) {
    const double now = uptime_();
    const double at = intake_.arrivedAt(datagram, now);
    // While the clock runs, played by the next run of beats, after those
    // due before it arrived.
    if (clock_.defer(datagram, at)) return;
    // How late the hub queue takes up the work it is there for: from the
    // kernel taking the datagram in to now (beats note their own).
    if (at < now) clock_.noteQueueLate(now - at, now);
    take(std::move(datagram), at);
}

void AudioBridge::take(MicSocket::Datagram datagram, double at) {
    if (auto played = intake_.judge(datagram, at)) play(played->device, played->body, at);
}

void AudioBridge::play(const std::string& device, std::span<const uint8_t> body, double at) {
    const bool cameLive = lineup_.heard(device, at);
    choosePath();
    watchdog_.lookAtOutputRoad();
    const bool heard = lineup_.isHeard(device);
    // The samples are read once, for the playout and the levels.
    thread_local std::vector<int16_t> samples;
    samples.clear();
    if (auto h = header(body)) {
        samplesOf(h->payload, samples);
        // A phone that is not heard keeps time while others play, but never
        // starts the clock.
        if (heard || clock_.running()) {
            intake_.noteSeq(h->seq);
            // No beat takes the datagrams until the clock runs.
            if (clock_.push(device, h->session, h->seq, samples, at)) intake_.watch(false);
        }
    }
    if (heard) {
        const Levels l = levelsOf(std::span<const int16_t>(samples));
        levels_[device] = l.level;
        const auto length = static_cast<int64_t>(body.size());
        intake_.count(length, std::max<int64_t>(0, length - 8), l.peak);
        if (!micActive_.load()) {
            setMicActive(true);
            watchdog_.sendingChanged();
        }
    } else {
        levels_[device] = MicMixer::silenceDb;
    }
    // A phone that came is shown before the bell rings for it.
    publishMics(cameLive);
    watchdog_.wake();
    // What rests for want of a phone wakes for one that came; while it stays
    // live the pollers that care keep polling on their own, so the rest of
    // its datagrams need not wake them (nor one that waits for pictures, a
    // hundred times a second).
    if (cameLive) ActivityBell::shared().ring();
}

// The keeper hears of it on the watchdog queue.
void AudioBridge::setMicActive(bool v) {
    if (micActive_.load() == v) return;
    micActive_ = v;
    if (mainQueue_) {
        mainQueue_->async([weak = weak_from_this(), v] {
            if (auto s = weak.lock()) s->micActiveOnMain_ = v;
        });
    }
}

std::optional<AudioBridge::Header> AudioBridge::header(std::span<const uint8_t> body) {
    if (body.size() < 9) return std::nullopt;
    auto be32 = [&](size_t at) {
        return (uint32_t{body[at]} << 24) | (uint32_t{body[at + 1]} << 16) | (uint32_t{body[at + 2]} << 8) |
               uint32_t{body[at + 3]};
    };
    return Header{be32(0), be32(4), body.subspan(8)};
}

void AudioBridge::samplesOf(std::span<const uint8_t> payload, std::vector<int16_t>& out) {
    // Little-endian on the wire; read bytewise into an aligned buffer rather
    // than cast into the datagram.
    const size_t n = payload.size() / 2;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = sampleAt(payload, i);
}

AudioBridge::Levels AudioBridge::levelsOf(std::span<const int16_t> samples) {
    // One pass for both: the sums and the peak as each level alone takes them.
    double sum = 0;
    double peak = 0;
    for (const int16_t s : samples) {
        const double v = s / 32768.0;
        sum += v * v;
        peak = std::max(peak, std::abs(static_cast<double>(s)));
    }
    Levels l;
    l.level = samples.empty() ? MicMixer::silenceDb
                              : 20 * std::log10(std::max(std::sqrt(sum / static_cast<double>(samples.size())), 1e-7));
    l.peak = 20 * std::log10(std::max(peak / 32768.0, 1e-7));
    return l;
}

AudioBridge::Levels AudioBridge::levelsOf(std::span<const uint8_t> body) {
    std::vector<int16_t> samples;
    if (body.size() > 8) samplesOf(body.subspan(8), samples);
    return levelsOf(std::span<const int16_t>(samples));
}

double AudioBridge::levelDb(std::span<const uint8_t> body) { return levelsOf(body).level; }

double AudioBridge::peakDb(std::span<const uint8_t> body) { return levelsOf(body).peak; }

double AudioBridge::samplesToMs(double samples) { return std::round(samples * 1000.0 / 48000.0); }

int AudioBridge::msToSamples(double ms) {
    const double samples = std::round(ms * 48000.0 / 1000.0);
    if (samples >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (samples <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(samples);
}

// --- Path and shown microphones

void AudioBridge::choosePath() {
    const bool m = lineup_.usesMixer();
    if (m != mixing_) {
        mixing_ = m;
        if (!m) {
            log::info("Mirola audio: one mic");
        } else {
            aligner_ = MicAligner();
            lineup_.restartAlignClock();
            log::info("Mirola audio: mixing " + std::to_string(lineup_.liveOn().size()) + " mics");
        }
        publishMics(true);
    }
    // The same settings again into the same playout and mixer change
    // nothing: most datagrams find them so and leave the ring lock alone.
    const std::vector<std::string>& live = lineup_.live();
    bool same = pathApplied_ && appliedPath_.mixing == m && appliedPath_.made == clock_.made() &&
                appliedPath_.phones.size() == live.size();
    for (size_t i = 0; same && i < live.size(); ++i) {
        const RingClock::Phone& p = appliedPath_.phones[i];
        same = p.id == live[i] && p.heard == lineup_.isHeard(live[i]) && p.delay == lineup_.delay(live[i]);
    }
    if (same) return;
    pathApplied_ = true;
    appliedPath_.mixing = m;
    appliedPath_.made = clock_.made();
    appliedPath_.phones.clear();
    for (const std::string& id : live) appliedPath_.phones.push_back({id, lineup_.isHeard(id), lineup_.delay(id)});
    clock_.apply(m, appliedPath_.phones);
}

void AudioBridge::publishMics(bool force) {
    const double now = uptime_();
    if (!force && now - lastPublish_ < publishEvery) return;
    lastPublish_ = now;
    std::vector<MicShown> shown;
    for (const std::string& id : lineup_.live()) {
        MicShown m;
        m.id = id;
        auto heardAt = lineup_.lastHeard(id);
        auto level = levels_.find(id);
        if (heardAt && now - *heardAt < shownLevelFor && level != levels_.end()) m.level = level->second;
        m.delayMs = lineup_.delay(id) * 1000.0 / 48000.0;
        m.autoDelay = lineup_.isAuto(id);
        m.on = lineup_.isOn(id);
        shown.push_back(std::move(m));
    }
    std::lock_guard lock(micsLock_);
    micsShown_ = std::move(shown);
    mixingShown_ = mixing_;
}

std::vector<AudioBridge::MicShown> AudioBridge::micsShown() const {
    std::lock_guard lock(micsLock_);
    return micsShown_;
}

std::vector<AudioBridge::MicDevice> AudioBridge::micDevices() const {
    std::vector<MicDevice> devices;
    std::lock_guard lock(micsLock_);
    for (const MicShown& m : micsShown_) devices.push_back({m.id, m.level, m.delayMs, m.autoDelay});
    return devices;
}

bool AudioBridge::mixingShown() const {
    std::lock_guard lock(micsLock_);
    return mixingShown_;
}

// --- Controls

void AudioBridge::setSession(bool on) { watchdog_.setSession(on); }

void AudioBridge::callMicPublished() { watchdog_.callMicPublished(); }

void AudioBridge::listenLive(bool listening) {
    queue_->sync([&] { clock_.listen(listening); });
}

void AudioBridge::setDelay(double ms) { outputRoad_->setDelay(ms); }

void AudioBridge::setMicOn(const std::string& id, bool on) {
    queue_->async([weak = weak_from_this(), id, on] {
        auto s = weak.lock();
        if (!s) return;
        s->clock_.runDue(false);
        s->lineup_.setOn(id, on);
        s->watchdog_.wake();
        s->choosePath();
        s->silenceWhenNoneHeard();
        s->publishMics(true);
    });
}

void AudioBridge::setManualDelay(const std::string& id, std::optional<double> ms) {
    if (ms && !std::isfinite(*ms)) return;
    std::optional<int> samples;
    if (ms) samples = msToSamples(*ms);
    queue_->async([weak = weak_from_this(), id, samples] {
        auto s = weak.lock();
        if (!s) return;
        s->clock_.runDue(false);
        s->lineup_.setManualDelay(id, samples);
        s->clock_.setTrims({{id, s->lineup_.delay(id)}});
        s->publishMics(true);
    });
}

// --- Quiet phones and the watchdog's look

void AudioBridge::silenceWhenNoneHeard() {
    const std::vector<std::string>& live = lineup_.live();
    if (std::any_of(live.begin(), live.end(), [this](const std::string& id) { return lineup_.isHeard(id); })) return;
    clock_.silence();
    intake_.watch(true);
}

void AudioBridge::expireQuietMics() {
    const std::vector<std::string> gone = lineup_.expire(uptime_());
    if (!gone.empty()) {
        clock_.remove(gone);
        for (const std::string& id : gone) {
            intake_.forget(id);
            aligner_.remove(id);
            levels_.erase(id);
        }
    }
    choosePath();
    silenceWhenNoneHeard();
    if (!gone.empty()) publishMics(true);
}

HubWatchdog::Look AudioBridge::lookAtHub(double stoodStill) {
    clock_.runDue(false);
    if (stoodStill > 0) {
        // Nobody listened meanwhile: the phones' quiet counts from before
        // the stop and again from its end.
        intake_.excuse(stoodStill);
        lineup_.excuse(stoodStill, uptime_());
    }
    expireQuietMics();
    if (micActive_.load() && wall_() - intake_.lastPacket() > quietAfter) setMicActive(false);
    HubWatchdog::Look look;
    look.live = !lineup_.live().empty();
    look.lastPacket = intake_.lastPacket();
    look.ringRuns = clock_.running();
    look.playout = clock_.playoutTotals();
    return look;
}

// --- Alignment

void AudioBridge::align(LaneBlocks lanes, double now) {
    if (!mixing_) return;
    static const std::vector<float> none;
    for (const std::string& id : lineup_.live()) {
        auto it = lanes.find(id);
        aligner_.feed(id, it == lanes.end() ? std::span<const float>(none) : std::span<const float>(it->second));
    }
    auto measured = [this](const std::string& id, const std::string& reference) {
        return aligner_.lag(id, reference);
    };
    auto inForce = [this](const std::string& id) { return clock_.trimInForce(id).value_or(lineup_.delay(id)); };
    if (!lineup_.realignIfDue(now, measured, inForce)) return;
    std::vector<std::pair<std::string, int>> delays;
    for (const std::string& id : lineup_.live()) delays.emplace_back(id, lineup_.delay(id));
    clock_.setTrims(delays);
    std::string line = "Mirola audio: lined up";
    for (const auto& [id, d] : delays) line += " " + id + "=" + std::to_string(d / 48) + " ms";
    log::info(line);
    publishMics(true);
}

// --- Statistics

AudioBridge::Counters AudioBridge::counters() const {
    Counters c = intake_.counters();
    c.micActive = micActive_.load();
    return c;
}

MicOutputRoadStats AudioBridge::outputRoadStats() const { return outputRoad_->stats(); }

}  // namespace mirola
