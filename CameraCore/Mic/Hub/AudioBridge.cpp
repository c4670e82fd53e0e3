#include "CameraCore/Mic/Hub/AudioBridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/FileWatch.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/UdpSocket.h"
#include "Platform/RealTime/RealTime.h"

namespace mirola {

namespace {

std::mutex sendingLock;
double sendingLast = -1e300;
std::mutex driverUseLock;
bool driverInUse = false;

int16_t sampleAt(std::span<const uint8_t> payload, size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
}

std::mutex sharedSetupLock;
std::optional<AudioBridge::Setup> sharedSetup;

}  // namespace

namespace MicSending {
double last() {
    std::lock_guard lock(sendingLock);
    return sendingLast;
}
void note(double wallTime) {
    std::lock_guard lock(sendingLock);
    sendingLast = wallTime;
}
}  // namespace MicSending

namespace MicDriverUse {
bool inUse() {
    std::lock_guard lock(driverUseLock);
    return driverInUse;
}
void set(bool inUse) {
    std::lock_guard lock(driverUseLock);
    driverInUse = inUse;
}
}  // namespace MicDriverUse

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
    // A take's tap gets the beats from the one after it came, as each is
    // written: the beats due before it are run first.
    hub->tapSlot_->setOnTapping([weak = std::weak_ptr<AudioBridge>(hub)] {
        auto s = weak.lock();
        if (!s) return;
        s->queue_->sync([&] {
            s->runDueBeats(false);
            s->retime(true);
        });
    });
    return hub;
}

AudioBridge::AudioBridge(Pass, Setup setup)
    : queue_(std::move(setup.queue)),
      watchdogQueue_(std::move(setup.watchdogQueue)),
      socketQueue_(std::move(setup.socketQueue)),
      mainQueue_(std::move(setup.mainQueue)),
      uptime_(std::move(setup.uptime)),
      wall_(std::move(setup.wall)),
      camera_(std::move(setup.camera)),
      arrivalClock_(std::move(setup.arrivalClock)),
      ring_(setup.ring),
      tapSlot_(std::move(setup.tapSlot)),
      defaultInput_(std::move(setup.defaultInput)),
      outputRoad_(std::move(setup.outputRoad)),
      devices_(std::move(setup.devices)),
      loopbackOnly_(setup.loopbackOnly),
      defaults_(setup.defaults ? *setup.defaults : Defaults::standard()),
      gate_(std::move(setup.gate)),
      windowStart_(wall_()),
      playout_(setup.tuning) {}

AudioBridge::~AudioBridge() {
    if (watchdog_) watchdog_->cancel();
    if (watchdogWake_) watchdogWake_->cancel();
    if (micSocket_) micSocket_->cancel();
    std::lock_guard lock(ringLock_);
    if (ringTimer_) ringTimer_->cancel();
}

void AudioBridge::start(uint16_t port) {
    ring_->setup();
    queue_->async([weak = weak_from_this(), port] {
        auto self = weak.lock();
        if (!self || self->running_) return;
        self->running_ = true;
        self->port_ = port;
        self->onWatchdogQueue([weak] {
            if (auto s = weak.lock()) s->startWatchdog();
        });
        self->buildListener();
    });
}

void AudioBridge::shutdown() {
    // The hub first: what it handed the watchdog queue before it stopped
    // (the watchdog's start, say) is then behind the watchdog's stop.
    queue_->sync([this] {
        ++listenerGeneration_;
        if (micSocket_) micSocket_->cancel();
        micSocket_.reset();
        boundPort_ = 0;
        std::lock_guard lock(ringLock_);
        stopRingClockLocked();
    });
    watchdogQueue_->sync([this] { stopWatchdog(); });
}

void AudioBridge::onWatchdogQueue(Task task) {
    if (watchdogQueue_->isCurrent()) {
        task();
    } else {
        watchdogQueue_->async(std::move(task));
    }
}

// --- Listener

void AudioBridge::buildListener() {
    const int64_t generation = ++listenerGeneration_;
    MicSocket::Options options;
    options.port = port_;
    options.loopbackOnly = loopbackOnly_;
    options.flowsAfter = static_cast<uint64_t>(conns_.load());
    std::weak_ptr<AudioBridge> weak = weak_from_this();
    MicSocket::Receive receive;
    if (socketQueue_ == queue_) {
        receive = [weak](MicSocket::Datagram d) {
            if (auto s = weak.lock()) s->receive(std::move(d));
        };
    } else {
        receive = [weak, queue = std::weak_ptr<Queue>(queue_)](MicSocket::Datagram d) {
            auto q = queue.lock();
            if (!q) return;
            q->async([weak, d = std::move(d)]() mutable {
                if (auto s = weak.lock()) s->receive(std::move(d));
            });
        };
    }
    MicSocket::Opened opened = MicSocket::open(options, socketQueue_, std::move(receive));
    if (auto* failure = std::get_if<MicSocket::Failure>(&opened)) {
        rebuildListener(failure->text());
        return;
    }
    micSocket_ = std::get<std::shared_ptr<MicSocket>>(std::move(opened));
    micSocket_->setOnFailure([weak, generation, queue = std::weak_ptr<Queue>(queue_)](int error) {
        auto q = queue.lock();
        if (!q) return;
        q->async([weak, generation, error] {
            auto s = weak.lock();
            if (s && s->listenerGeneration_ == generation) {
                s->rebuildListener("read failed, errno " + std::to_string(error));
            }
        });
    });
    backoff_.ready();
    boundPort_ = micSocket_->port();
    watchSocketUnlessBeatsTake();
    log::info("Mirola audio: listening on :" + std::to_string(micSocket_->port()));
}

void AudioBridge::rebuildListener(const std::string& reason) {
    ++listenerGeneration_;
    if (micSocket_) micSocket_->cancel();
    micSocket_.reset();
    boundPort_ = 0;
    const double d = backoff_.nextDelay();
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f", d);
    log::info("Mirola audio: listener stopped (" + reason + "), trying again in " + delay + "s");
    const int64_t generation = listenerGeneration_;
    queue_->asyncAfter(d, [weak = weak_from_this(), generation] {
        auto s = weak.lock();
        // A shutdown meanwhile leaves the listener down.
        if (s && s->running_ && s->listenerGeneration_ == generation) s->buildListener();
    });
}

// --- Datagrams

double AudioBridge::arrivedAt(const MicSocket::Datagram& datagram, double now) const {
    if (datagram.arrival <= 0 || !arrivalClock_) return now;
    // The stamp moved onto the uptime clock (the same stamp again when the
    // two clocks are one), never after now.
    return std::min(now, datagram.arrival + (now - arrivalClock_()));
}

void AudioBridge::receive(MicSocket::Datagram datagram) {
    const double now = uptime_();
    const double at = arrivedAt(datagram, now);
    bool beats = false;
    {
        std::lock_guard lock(ringLock_);
        beats = ringTimer_ != nullptr;
    }
    if (beats) {
        // Played by the next run of beats, after those due before it arrived.
        pending_.push_back({std::move(datagram), at});
        return;
    }
    // How late the hub queue takes up the work it is there for: from the
    // kernel taking the datagram in to now (beats note their own).
    if (at < now) {
        std::lock_guard lock(ringLock_);
        queueLate_.note(now - at, now);
    }
    take(std::move(datagram), at);
}

void AudioBridge::take(MicSocket::Datagram datagram, double now) {
    if (static_cast<int64_t>(datagram.flow) > conns_.load()) conns_ = static_cast<int64_t>(datagram.flow);
    if (datagram.truncated) ++truncated_;
    if (datagram.data.size() == 9216) ++at9216_;
    SenderAddress address{datagram.ip, datagram.port, Transport::udp};
    AudioVerdict verdict = senders_.judge(datagram.data, datagram.flow, address, gate_, senderCapacity);
    switch (verdict.kind) {
    case AudioVerdict::Kind::stale:
        ++staleDrops_;
        return;
    case AudioVerdict::Kind::refused:
        ++refused_;
        if (micSocket_) micSocket_->forget(datagram.sender);
        return;
    case AudioVerdict::Kind::full:
        ++fullDrops_;
        return;
    case AudioVerdict::Kind::play:
        break;
    }
    // When it arrived, on the wall clock.
    MicSending::note(wall_() - (uptime_() - now));
    auto heardFlow = flowHeard_.find(verdict.device);
    if (heardFlow == flowHeard_.end() || heardFlow->second != datagram.flow) {
        flowHeard_[verdict.device] = datagram.flow;
        {
            std::lock_guard lock(micsLock_);
            lastSender_ = datagram.sender;
        }
        log::info("Orvanex audio: new sender " + datagram.sender + ", replacing previous");
    }
    play(verdict.device, verdict.body, now);
}

void AudioBridge::play(const std::string& device, std::span<const uint8_t> body, double now) {
    const bool cameLive = lineup_.heard(device, now);
    choosePath();
    lookAtOutputRoad();
    const bool heard = lineup_.isHeard(device);
    // The samples are read once, for the playout and the levels.
    thread_local std::vector<int16_t> samples;
    samples.clear();
    if (auto h = header(body)) {
        samplesOf(h->payload, samples);
        bool clockRuns = false;
        if (!heard) {
            std::lock_guard lock(ringLock_);
            clockRuns = ringTimer_ != nullptr;
        }
        // A phone that is not heard keeps time while others play, but never
        // starts the clock.
        if (heard || clockRuns) feed(device, *h, samples, now);
    }
    if (heard) {
        const Levels l = levelsOf(std::span<const int16_t>(samples));
        levels_[device] = l.level;
        lastPeakDb_ = l.peak;
        const auto length = static_cast<int64_t>(body.size());
        countPacket(length, std::max<int64_t>(0, length - 8));
    } else {
        levels_[device] = MicMixer::silenceDb;
    }
    // A phone that came is shown before the bell rings for it.
    publishMics(cameLive);
    wakeWatchdog();
    // What rests for want of a phone wakes for one that came; while it stays
    // live the pollers that care keep polling on their own, so the rest of
    // its datagrams need not wake them (nor one that waits for pictures, a
    // hundred times a second).
    if (cameLive) ActivityBell::shared().ring();
}

void AudioBridge::feed(const std::string& device, const Header& h, std::span<const int16_t> samples, double now) {
    lastSeq_ = h.seq;
    bool started = false;
    {
        std::lock_guard lock(ringLock_);
        playout_.push(device, h.session, h.seq, samples, now);
        started = startRingClockLocked();
    }
    if (started) watchSocketUnlessBeatsTake();
}

void AudioBridge::countPacket(int64_t bytes, int64_t payloadBytes) {
    ++packets_;
    lastPktBytes_ = payloadBytes;
    minPktBytesRaw_ = std::min(minPktBytesRaw_, bytes);
    minPktBytes_ = minPktBytesRaw_;
    if (bytes > maxPktBytes_.load()) maxPktBytes_ = bytes;
    ++pktsWindow_;
    const double now = wall_();
    if (now - windowStart_ >= 1.0) {
        pktsPerSec_ = pktsWindow_;
        pktsWindow_ = 0;
        windowStart_ = now;
    }
    lastPacket_ = now;
    if (!micActive_.load()) {
        setMicActive(true);
        onWatchdogQueue([weak = weak_from_this()] {
            if (auto s = weak.lock()) s->tellKeeperSending();
        });
    }
}

// The keeper hears of it on the watchdog queue (tellKeeperSending).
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
    bool same = pathApplied_ && appliedPath_.mixing == m && appliedPath_.rings == ringsMade_ &&
                appliedPath_.phones.size() == live.size();
    for (size_t i = 0; same && i < live.size(); ++i) {
        const AppliedPath::Phone& p = appliedPath_.phones[i];
        same = p.id == live[i] && p.heard == lineup_.isHeard(live[i]) && p.delay == lineup_.delay(live[i]);
    }
    if (same) return;
    pathApplied_ = true;
    appliedPath_.mixing = m;
    appliedPath_.rings = ringsMade_;
    appliedPath_.phones.clear();
    for (const std::string& id : live) appliedPath_.phones.push_back({id, lineup_.isHeard(id), lineup_.delay(id)});
    std::lock_guard lock(ringLock_);
    aligning_ = m;
    for (const AppliedPath::Phone& p : appliedPath_.phones) {
        playout_.setHeard(p.id, p.heard);
        playout_.setTrim(p.id, p.delay);
        mixer_.setMuted(p.id, !p.heard);
    }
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

void AudioBridge::setSession(bool on) {
    watchdogQueue_->async([weak = weak_from_this(), on] {
        auto s = weak.lock();
        if (!s) return;
        s->sessionActive_ = on;
        s->defaultInput_->enforceInput(on);
        s->resumeWatchdog();
    });
}

void AudioBridge::setDelay(double ms) { outputRoad_->setDelay(ms); }

void AudioBridge::setMicOn(const std::string& id, bool on) {
    queue_->async([weak = weak_from_this(), id, on] {
        auto s = weak.lock();
        if (!s) return;
        s->runDueBeats(false);
        s->lineup_.setOn(id, on);
        s->wakeWatchdog();
        s->choosePath();
        const auto& live = s->lineup_.live();
        if (std::none_of(live.begin(), live.end(), [&](const std::string& p) { return s->lineup_.isHeard(p); })) {
            s->silenceWhenNoneHeard();
        }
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
        s->runDueBeats(false);
        s->lineup_.setManualDelay(id, samples);
        const int d = s->lineup_.delay(id);
        {
            std::lock_guard lock(s->ringLock_);
            s->playout_.setTrim(id, d);
        }
        s->publishMics(true);
    });
}

// --- Statistics

AudioBridge::RingStats AudioBridge::ringStats() const {
    const double now = uptime_();
    RingStats r;
    if (tapRunningFor_ == this) {
        log::error("Orvanex audio: ring statistics asked from inside the sound tap, answered empty");
        return r;
    }
    std::lock_guard lock(ringLock_);
    r.running = ringTimer_ != nullptr;
    r.stats = ringCarried_;
    r.stats += playout_.stats();
    r.slack = playout_.tuning().slack;
    r.delay = static_cast<int>(std::llround(static_cast<double>(playout_.written()) - playout_.timeline()));
    r.target = playout_.targetSamples();
    r.need = playout_.needSamples();
    for (const MicPlayout::Lane& lane : playout_.lanes()) {
        if (auto s = playout_.stats(lane.id)) r.devices.emplace_back(lane.id, *s);
    }
    r.tickLateMaxMs = ringTickLate_.read(now) * 1000;
    r.queueLateMaxMs = queueLate_.read(now) * 1000;
    return r;
}

AudioBridge::Counters AudioBridge::counters() const {
    Counters c;
    c.packets = packets_.load();
    c.micActive = micActive_.load();
    c.lastPeakDb = lastPeakDb_.load();
    c.lastPktBytes = lastPktBytes_.load();
    c.minPktBytes = minPktBytes_.load();
    c.maxPktBytes = maxPktBytes_.load();
    c.pktsPerSec = pktsPerSec_.load();
    c.conns = conns_.load();
    c.lastSeq = lastSeq_.load();
    c.staleDrops = staleDrops_.load();
    c.refused = refused_.load();
    c.fullDrops = fullDrops_.load();
    c.truncated = truncated_.load();
    c.at9216 = at9216_.load();
    std::lock_guard lock(micsLock_);
    c.lastSender = lastSender_;
    return c;
}

MicOutputRoadStats AudioBridge::outputRoadStats() const { return outputRoad_->stats(); }

}  // namespace mirola
