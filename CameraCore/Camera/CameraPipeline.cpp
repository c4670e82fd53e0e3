/*
 * Takes phone pictures from the receiver and frames from a local camera, chooses what to show, and
 * feeds it to a landscape and a portrait virtual camera. The frames queue drains the intake,
 * decodes, composes and decides when the sinks run, while the state queue reads the cameras' state
 * and handles their listeners. The two meet in each feed's counters and reading, under that feed's
 * lock, and in wakeDecide(), which restarts the parked decision timer. start() sets up receiver,
 * timers and signals, and stop() is final.
 */
#include "CameraCore/Camera/CameraPipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "CameraCore/Camera/CameraPipelineParts.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Shared/CameraContract.h"

namespace mirola {

namespace {

using pipelineparts::contains;
using pipelineparts::sizeText;

// Searches from the back because the list is taken to run from oldest to newest: with pictures A1,
// B1, A2 the answer for A is A2.
std::optional<ReceivedFrame> newestOf(const std::vector<ReceivedFrame>& frames, const std::string& device) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->device == device) return *it;
    }
    return std::nullopt;
}

// Whole seconds since a time, truncated; a clock that went back reads 0.
int64_t ageSeconds(double now, double at) {
    const double age = now - at;
    // The negated test also catches a NaN, which must not reach the integer conversion below. The
    // next check does the same for values too large for int64_t. An age of 3.9 seconds gives 3.
    if (!(age > 0)) return 0;
    if (age >= double(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return int64_t(age);
}

std::optional<int64_t> cappedHeartbeat(const std::optional<uint64_t>& heartbeat) {
    if (!heartbeat) return std::nullopt;
    // The statistics carry the heartbeat as a signed number, so a value beyond the int64_t range
    // is pinned to its largest value instead of turning negative.
    return int64_t(std::min<uint64_t>(*heartbeat, uint64_t(std::numeric_limits<int64_t>::max())));
}

}  // namespace

std::string_view CameraPipeline::rawValue(FeedKind kind) {
    switch (kind) {
        case FeedKind::stopped: return "stopped";
        case FeedKind::live: return "live";
        case FeedKind::held: return "held";
        case FeedKind::card: return "card";
    }
    return "stopped";
}

CameraPipeline::DeviceFeed::DeviceFeed(std::string uid_, std::shared_ptr<CameraSink> sink_, bool needsListedDevice_,
                                       ComposeFn compose_, CardFn makeCard_)
    : uid(std::move(uid_)), sink(std::move(sink_)), needsListedDevice(needsListedDevice_), compose(std::move(compose_)),
      makeCard(std::move(makeCard_)) {}

// Returns a copy made under the lock, so the caller can read a consistent set of numbers at
// leisure while the frames queue goes on counting.
CameraPipeline::Counters CameraPipeline::DeviceFeed::counters() const {
    std::lock_guard g(lock_);
    return counters_;
}

CameraPipeline::WatcherReading CameraPipeline::DeviceFeed::reading() const {
    std::lock_guard g(lock_);
    return reading_;
}

CameraPipeline& CameraPipeline::shared() {
    // Never destroyed: queues and timers may still run while the process exits.
    static auto* instance = new std::shared_ptr<CameraPipeline>(make(Environment{}));
    return **instance;
}

std::shared_ptr<CameraPipeline> CameraPipeline::make(Environment environment) {
    return std::make_shared<CameraPipeline>(Pass{}, std::move(environment));
}

namespace {
// The queue given, or a serial queue of the pipeline's own, kept in `own`.
std::shared_ptr<Queue> queueOr(std::shared_ptr<Queue> given, const char* label,
                               std::vector<std::shared_ptr<SerialQueue>>& own) {
    // stop() ends just the queues recorded in `own`, so a queue that was handed in keeps running
    // for whoever owns it.
    if (given) return given;
    own.push_back(SerialQueue::create(label));
    return own.back();
}
}  // namespace

// queueOr() writes to ownQueues_ while the two queue members are being initialized, so ownQueues_
// has to be declared ahead of them. Members are initialized in the order of their declaration, not
// in the order of this list.
CameraPipeline::CameraPipeline(Pass, Environment env)
    : hal_(env.hal),
      framesQueue_(queueOr(env.frames, framesQueueLabel, ownQueues_)),
      stateQueue_(queueOr(env.state, stateQueueLabel, ownQueues_)),
      clock_(env.clock ? env.clock : clocks::camera()) {
    const CameraSink::Environment sinkEnv{hal_, env.sinks, nullptr};
    // Landscape is built with needsListedDevice false, so its watcher alone decides whether the
    // sink runs. Portrait passes true, and its watcher is also told whether the device is listed.
    // Composing differs too: landscape follows the pass-through setting, while portrait uses one
    // fixed canvas.
    landscape_ = std::make_unique<DeviceFeed>(
        std::string(CameraContract::deviceUID),
        CameraSink::make(std::string(CameraContract::deviceUID), CameraContract::sinkStreamIndex, false, sinkEnv),
        false,
        [](Compositor& c, const Image& image, const CameraPipelineConfig& config) {
            return c.compose(image, config.passThrough1440);
        },
        [](Compositor& c) { return c.makeCard(CompositorGeometry::landscapeCanvas); });
    portrait_ = std::make_unique<DeviceFeed>(
        std::string(CameraContract::portraitDeviceUID),
        CameraSink::make(std::string(CameraContract::portraitDeviceUID), CameraContract::sinkStreamIndex, true,
                         sinkEnv),
        true,
        [](Compositor& c, const Image& image, const CameraPipelineConfig&) {
            return c.compose(image, CompositorGeometry::portraitCanvas);
        },
        [](Compositor& c) { return c.makeCard(CompositorGeometry::portraitCanvas); });
}

CameraPipeline::~CameraPipeline() {
    // Separate pipelines end here; the shared one is stopped by the app's quit.
    std::optional<Running> run;
    {
        std::lock_guard g(startLock_);
        run = std::move(running_);
    }
    // quiet() takes startLock_ itself, which is why the lock is released before this call.
    quiet(std::move(run));
    for (DeviceFeed* feed : {landscape_.get(), portrait_.get()}) feed->sink->stop();
}

// Reached from stop() and from the destructor. After a stop() the second pass finds no timers, no
// receiver and no listener tokens, and merely cancels the signals again. The tokens have no lock
// of their own, so stop() sends this call through the state queue.
void CameraPipeline::quiet(std::optional<Running> run) {
    std::vector<std::shared_ptr<TimerSource>> timers;
    std::shared_ptr<Signal> frameSignal, localSignal;
    {
        std::lock_guard g(startLock_);
        timers = std::move(timers_);
        timers_.clear();
        frameSignal = frameSignal_;
        localSignal = localSignal_;
    }
    for (auto& t : timers) t->cancel();
    if (frameSignal) frameSignal->cancel();
    if (localSignal) localSignal->cancel();
    if (run) run->receiver->stop();
    if (devicesListener_) hal_.system()->removePropertyListener(*devicesListener_);
    devicesListener_.reset();
    for (DeviceFeed* feed : {landscape_.get(), portrait_.get()}) {
        if (feed->listenerToken_) hal_.system()->removePropertyListener(*feed->listenerToken_);
        feed->listenerToken_.reset();
    }
}

// Ends the pipeline for good: stopped_ turns a second call away and makes start() refuse. running_
// is cleared before anything is taken down, so a timer step or signal that still fires finds no
// run and returns. The call waits for work on both the state queue and the frames queue.
void CameraPipeline::stop() {
    std::optional<Running> run;
    {
        std::lock_guard g(startLock_);
        if (stopped_) return;
        stopped_ = true;
        run = std::move(running_);
        running_.reset();
    }
    // Nothing comes in any more: the port closes, and its queue, which
    // closes the connections, is joined.
    std::shared_ptr<SerialQueue> receiverQueue = run ? run->receiver->queue() : nullptr;
    // The listeners are the state queue's: let go there, after what it holds.
    stateQueue_->sync([this, &run] { quiet(std::move(run)); });
    if (receiverQueue) receiverQueue->end();
    for (DeviceFeed* feed : {landscape_.get(), portrait_.get()}) feed->sink->close();
    // The crew's helpers finish the decode they run; what they hand back
    // finds the frames queue ended.
    framesQueue_->sync([this] { decodeCrew_.reset(); });
    // The own queues end last because the steps above still run work on them.
    for (const auto& queue : ownQueues_) queue->end();
}

// MARK: start

void CameraPipeline::start(const CameraPipelineConfig& config) {
    // A call while running or after stop() does nothing. The lock is held until the receiver has
    // been started, so other threads see the run only once it is complete. The callbacks hold weak
    // pointers, so a timer or the receiver does not keep the pipeline alive, and one that fires
    // after its end does nothing.
    std::lock_guard g(startLock_);
    if (running_ || stopped_) return;
    auto receiver = Receiver::create(config.port, ReceiverLimits::standard(), false, config.gate, clock_);
    std::weak_ptr<CameraPipeline> weak = weak_from_this();

    auto programTick = framesQueue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->composeProgram();
    });
    programTick->park();

    frameSignal_ = framesQueue_->makeSignal([weak] {
        if (auto self = weak.lock()) self->drainFrame();
    });
    localSignal_ = framesQueue_->makeSignal([weak] {
        if (auto self = weak.lock()) self->drainLocal();
    });
    auto decideTimer = framesQueue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->decide();
    });
    decideTimer->schedule(0, decideInterval);
    auto stateTimer = stateQueue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->pollState();
    });
    stateTimer->schedule(0, HostTiming::statePollInterval);
    auto poolSweep = framesQueue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->sweepPools();
    });
    // poolSweep_ has no lock and is used on the frames queue, so it is set there as well. Until
    // this has run, sweepPoolsLater() finds no timer and returns.
    framesQueue_->async([weak, poolSweep] {
        if (auto self = weak.lock()) self->poolSweep_ = poolSweep;
    });
    timers_ = {programTick, decideTimer, stateTimer, poolSweep};
    running_ = Running{receiver, config, programTick, decideTimer, stateTimer};
    // Devices coming and going are heard at once, also while the state
    // poll is relaxed.
    stateQueue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->hal_.system()) return;
        auto added = self->hal_.system()->addPropertyListener(
            mediaio::systemObject, mediaio::PropertyAddress{mediaio::selector::devices}, self->stateQueue_, [weak] {
                if (auto s = weak.lock()) s->pollState();
            });
        // If the listener cannot be added, no token is kept, and devices that come or go are
        // noticed by the state poll instead, a little later.
        if (added.ok()) self->devicesListener_ = added.value;
    });

    std::weak_ptr<Signal> frameSignal = frameSignal_;
    // The handler only raises the signal. drainFrame() then fetches the pictures on the frames
    // queue, so decoding does not hold up the receiver, and a drain that finds nothing left simply
    // returns.
    receiver->setOnFrameAvailable([frameSignal] {
        if (auto s = frameSignal.lock()) s->raise();
    });
    receiver->setFrameTap([weak](const ReceivedFrame& frame) {
        auto self = weak.lock();
        if (!self) return;
        if (auto tap = self->frameTap()) tap(frame);
    });
    receiver->setStatsProvider([weak]() -> std::string {
        auto self = weak.lock();
        return self ? self->statsSnapshot().json() : std::string("{}");
    });
    receiver->setReplyHeaders([weak](const std::string& device) -> ReplyHeaders {
        auto self = weak.lock();
        return self ? self->replyHeaders(device) : ReplyHeaders{};
    });
    // Started last, when the handlers are set and running_ is filled, so that the very first
    // picture already finds its way through the pipeline.
    receiver->start();
}

bool CameraPipeline::isStarted() const {
    std::lock_guard g(startLock_);
    return running_.has_value();
}

// Returns a copy taken under startLock_, so callers can go on to use the receiver and the timers
// without holding the lock. No value means that the pipeline is not running, and the steps on both
// queues take that as the sign to give up.
std::optional<CameraPipeline::Running> CameraPipeline::running() const {
    std::lock_guard g(startLock_);
    return running_;
}

std::optional<uint16_t> CameraPipeline::framePort() const {
    auto run = running();
    if (!run) return std::nullopt;
    return run->receiver->boundPort();
}

// MARK: readers

void CameraPipeline::localFrame(std::shared_ptr<const PixelBuffer> buffer, const std::string& device, double at) {
    {
        std::lock_guard g(localLock_);
        // Stored before the signal is raised, so that drainLocal() finds this frame or a newer
        // one. There is room for one frame only: one that arrives before the last was drained
        // replaces it, and the older one is not shown.
        localNewest_ = LocalFrame{device, buffer, at};
    }
    if (auto tap = localFrameTap()) tap(buffer, device, at);
    std::shared_ptr<Signal> signal;
    {
        std::lock_guard g(startLock_);
        // Without a run the frame is still kept for newestLocal(), but no signal is raised.
        if (running_) signal = localSignal_;
    }
    if (signal) signal->raise();
}

// Without a stored frame localShownAlone() answers false, so phone pictures can reach the virtual
// cameras again even while the scene still names the local camera alone.
void CameraPipeline::clearLocal() {
    std::lock_guard g(localLock_);
    localNewest_.reset();
}

std::vector<std::string> CameraPipeline::seatedDevices() const {
    auto run = running();
    return run ? run->receiver->seatedDevices() : std::vector<std::string>{};
}

bool CameraPipeline::isStreaming() const {
    auto run = running();
    return run && run->receiver->isStreaming();
}

std::optional<double> CameraPipeline::streamingFor() const {
    auto run = running();
    return run ? run->receiver->streamingFor() : std::nullopt;
}

std::optional<std::string> CameraPipeline::lastMount() const {
    auto run = running();
    if (!run) return std::nullopt;
    return run->receiver->snapshot().lastMount;
}

CameraPipeline::NewestFrame CameraPipeline::newestFrame() const {
    std::lock_guard g(newestLock_);
    return NewestFrame{newestBody_, newestCount_};
}

std::map<std::string, CameraPipeline::NewestPicture> CameraPipeline::newestFrames() const {
    std::lock_guard g(newestLock_);
    return newestByDevice_;
}

std::optional<CameraPipeline::LocalFrame> CameraPipeline::newestLocal() const {
    std::lock_guard g(localLock_);
    return localNewest_;
}

double CameraPipeline::pictureHoldTarget() const {
    std::lock_guard g(holdLock_);
    return holdTarget_;
}

void CameraPipeline::setPictureHoldTarget(double seconds) {
    std::lock_guard g(holdLock_);
    holdTarget_ = seconds;
}

// MARK: source choice

std::optional<std::string> CameraPipeline::singleSourceDevice(const VantryScene& scene,
                                                              const std::vector<std::string>& seated) {
    // Only the first camera of the scene is looked up among the seated ones. With scene A, C and
    // seated B, C the answer is B, the first seated device, although C is in both lists.
    if (!scene.cameras.empty() && contains(seated, scene.cameras.front())) return scene.cameras.front();
    if (!seated.empty()) return seated.front();
    return std::nullopt;
}

std::optional<ReceivedFrame> CameraPipeline::singleSource(const std::vector<ReceivedFrame>& frames,
                                                          const VantryScene& scene,
                                                          const std::vector<std::string>& seated) {
    // When the chosen device has no picture in this batch the result is none, not another phone's
    // picture, so the view does not jump between phones. The last picture of the batch counts only
    // when nobody is seated.
    if (auto device = singleSourceDevice(scene, seated)) return newestOf(frames, *device);
    if (frames.empty()) return std::nullopt;
    return frames.back();
}

std::optional<std::string> CameraPipeline::mountTarget(const VantryScene& scene,
                                                       const std::vector<std::string>& seated) {
    // With two or more cameras the cut comes first, then the main camera if it is still in the
    // scene, then the first camera, and seating is not asked. Scene A, B with main C and no cut
    // gives A. With one camera or none the target must be seated: scene A with only B seated gives
    // B.
    if (scene.cameras.size() >= 2) {
        if (scene.cut) return scene.cut;
        if (scene.main && contains(scene.cameras, *scene.main)) return scene.main;
        return scene.cameras.front();
    }
    if (scene.cameras.size() == 1 && contains(seated, scene.cameras.front())) return scene.cameras.front();
    if (!seated.empty()) return seated.front();
    return std::nullopt;
}

std::optional<ReceivedFrame> CameraPipeline::previewSource(const std::vector<ReceivedFrame>& frames,
                                                           const VantryScene& scene,
                                                           const std::vector<std::string>& seated) {
    // With two or more cameras the preview follows mountTarget(), and a batch without that
    // device's picture gives none. The fallback to the last picture of the batch exists only for
    // smaller scenes with nobody seated.
    if (scene.cameras.size() >= 2) {
        auto target = mountTarget(scene, seated);
        return target ? newestOf(frames, *target) : std::nullopt;
    }
    std::optional<std::string> target;
    if (scene.cameras.size() == 1 && contains(seated, scene.cameras.front())) {
        target = scene.cameras.front();
    } else if (!seated.empty()) {
        target = seated.front();
    }
    if (target) return newestOf(frames, *target);
    if (frames.empty()) return std::nullopt;
    return frames.back();
}

bool CameraPipeline::takesMount(const std::optional<std::string>& phone, const std::optional<std::string>& target) {
    // Without a target any phone is accepted, even one without a name. With a target an unnamed
    // phone is refused, since it cannot be matched.
    if (!target) return true;
    if (!phone) return false;
    return *phone == *target;
}

// MARK: intake (frames queue)

bool CameraPipeline::localShownAlone() const {
    {
        std::lock_guard g(localLock_);
        if (!localNewest_) return false;
    }
    std::lock_guard g(sceneLock_);
    // The scene must hold the local camera and nothing else; a scene with the local camera and a
    // phone gives false. The two locks are taken one after the other, not nested, so no order
    // between them has to be kept.
    return sceneState_.scene.cameras == std::vector<std::string>{std::string(localDevice)};
}

std::vector<CameraPipeline::DeviceFeed*> CameraPipeline::servedFeeds(double pictureAt) {
    std::vector<DeviceFeed*> served;
    for (DeviceFeed* feed : {landscape_.get(), portrait_.get()}) {
        bool runs = false;
        {
            // counters_ needs the lock because the state queue and the statistics read it too.
            // sinkStartedAt_ is set and read on the frames queue and does without.
            std::lock_guard g(feed->lock_);
            runs = feed->counters_.sinkRunning;
        }
        // A picture from before the sink started belongs to the earlier run.
        if (runs && feed->sinkStartedAt_ && *feed->sinkStartedAt_ <= pictureAt) served.push_back(feed);
    }
    return served;
}

void CameraPipeline::countFailure(DeviceFeed& feed) {
    std::lock_guard g(feed.lock_);
    feed.counters_.decodeFailures += 1;
}

void CameraPipeline::drainFrame() {
    auto run = running();
    if (!run) return;
    const auto frames = run->receiver->takeLatestFrames();
    if (frames.empty()) return;
    if (decideParked_) wakeDecide();
    const auto active = activeScene(*run);
    const auto seated = run->receiver->seatedDevices();

    std::optional<ReceivedFrame> chosen;
    if (active) {
        chosen = previewSource(frames, active->scene, seated);
    } else {
        chosen = singleSource(frames, sceneState().scene, seated);
        // The computer's camera owns the virtual cameras.
        if (localShownAlone()) chosen.reset();
    }
    {
        std::lock_guard g(newestLock_);
        // The newest picture and its count move on only with a chosen picture, while
        // newestByDevice_ takes in the whole batch. The batch is stored in order, so when a device
        // sent two pictures the later one stays.
        if (chosen) {
            newestBody_ = chosen->body;
            newestCount_ += 1;
        }
        for (const auto& f : frames) newestByDevice_.insert_or_assign(f.device, NewestPicture{f.body, f.receivedAt});
    }
    if (chosen) {
        // Both trackers are told before the checks below, so a picture counts as received even
        // when no sink takes it or its decode fails. The time is that of receipt, not of this
        // step.
        landscape_->tracker_.frameReceived(chosen->receivedAt);
        portrait_->tracker_.frameReceived(chosen->receivedAt);
    }
    // Every scene camera's picture feeds the program, also in a batch
    // without the preview phone's picture: else the other tiles would
    // update only when their pictures happen to share a batch with it.
    if (active) {
        decodeForProgram(frames, *active);
        return;
    }
    if (!chosen) return;
    const auto served = servedFeeds(chosen->receivedAt);
    // Leaves before the decode when no running sink would show the picture, which spares the
    // costly work while nobody uses the cameras.
    if (served.empty() || !chosen->body) return;

    const double t0 = clock_();
    sweepPoolsLater(t0);
    // Decoded once, at the largest size a served camera shows it.
    const bool passThrough = run->config.passThrough1440;
    const auto decoded = Compositor::decode(*chosen->body, [&](PixelSize source) {
        PixelSize shown{0, 0};
        for (DeviceFeed* feed : served) {
            const PixelSize canvas = feed == portrait_.get() ? CompositorGeometry::portraitCanvas
                                                             : CompositorGeometry::canvas(source, passThrough);
            const PixelRect fit = CompositorGeometry::fitRect(source, canvas);
            // Width and height are raised separately to the largest that a feed needs. If one feed
            // fits the picture at 1600x900 and the other at 800x450, 1600x900 is asked for, and
            // both are composed from that one image.
            shown = {std::max(shown.width, fit.w), std::max(shown.height, fit.h)};
        }
        return shown;
    });
    if (!decoded.image) {
        // The feeds share one decode, so its failure counts for each feed that would have shown
        // the picture.
        for (DeviceFeed* feed : served) countFailure(*feed);
        return;
    }
    showOnFeeds(served, *decoded.image, decoded.source, run->config, t0, clock_());
}

void CameraPipeline::sweepPoolsLater(double now) {
    // Each decode pushes the deadline back, but only the first one sets the timer. With pictures
    // arriving faster than poolSweepEvery, setting it anew each time would keep putting the sweep
    // off.
    if (!poolSweep_) return;
    const bool armed = poolSweepUntil_.has_value();
    poolSweepUntil_ = now + poolSweepFor;
    if (!armed) poolSweep_->schedule(poolSweepEvery);
}

void CameraPipeline::sweepPools() {
    if (!poolSweep_ || !poolSweepUntil_) return;
    const size_t held = compositor_.letGoOfStale();
    // The sweep repeats while something is still held and the deadline has not passed. Clearing
    // poolSweepUntil_ afterwards marks the timer as not set; if it stayed filled,
    // sweepPoolsLater() would take the timer for armed and the sweeps would not begin again.
    if (held > 0 && clock_() < *poolSweepUntil_) {
        poolSweep_->schedule(poolSweepEvery);
    } else {
        poolSweepUntil_.reset();
    }
}

void CameraPipeline::showOnFeeds(const std::vector<DeviceFeed*>& feeds, const Image& image, PixelSize source,
                                 const CameraPipelineConfig& config, double t0, double t1) {
    for (DeviceFeed* feed : feeds) {
        const double t2 = clock_();
        {
            std::lock_guard g(feed->lock_);
            feed->counters_.sourceSize = sizeText(source.width, source.height);
        }
        PixelBufferRef buffer = feed->compose(compositor_, image, config);
        // A feed whose picture cannot be composed counts a failure of its own, and the loop goes
        // on so that the other feed still gets the picture.
        if (!buffer) {
            countFailure(*feed);
            continue;
        }
        const double t3 = clock_();
        // Each feed is charged with the shared decode plus its own composing. A decode of 4 ms
        // with 2 ms for landscape and 3 ms for portrait shows as 6 and 7 ms, although the decode
        // ran once.
        show(buffer, *feed, ((t1 - t0) + (t3 - t2)) * 1000, t3);
    }
}

void CameraPipeline::drainLocal() {
    auto run = running();
    if (!run) return;
    auto local = newestLocal();
    if (!local || !local->buffer) return;
    if (decideParked_) wakeDecide();
    const double t0 = clock_();

    if (auto active = activeScene(*run)) {
        // In an active scene the frame is one input among several. It is stored for the program to
        // compose, not sent to the feeds directly, and is dropped when the scene does not name its
        // device or no program is wanted.
        if (!contains(active->scene.cameras, local->device) || !programWanted(clock_())) return;
        ImageRef image = Compositor::image(local->buffer);
        if (!image) {
            countFailure(*landscape_);
            return;
        }
        pendingDecodeSeconds_ += clock_() - t0;
        vantryInputs_.store(image, local->device, local->at);
        composeSoon(*active);
        return;
    }
    // Without an active scene the local frame is shown only when the scene is exactly the local
    // camera. drainFrame() holds phone pictures back in that same case, so the two sources do not
    // take turns on the virtual cameras.
    if (sceneState().scene.cameras != std::vector<std::string>{std::string(localDevice)}) return;
    landscape_->tracker_.frameReceived(local->at);
    portrait_->tracker_.frameReceived(local->at);
    const auto served = servedFeeds(local->at);
    if (served.empty()) return;
    ImageRef image = Compositor::image(local->buffer);
    if (!image) {
        for (DeviceFeed* feed : served) countFailure(*feed);
        return;
    }
    showOnFeeds(served, *image, {image->width(), image->height()}, run->config, t0, clock_());
}

// MARK: feeds (frames queue)

void CameraPipeline::show(const PixelBufferRef& buffer, DeviceFeed& feed, double ms, double finished) {
    {
        std::lock_guard g(feed.lock_);
        auto& c = feed.counters_;
        c.decodes += 1;
        c.decodeMs = ms;
        // A running mean that needs no stored samples: after 10 and 20 ms it is 15, and a third
        // picture of 30 ms makes it 15 + 15 / 3 = 20. decodes is raised first, so the divisor is
        // at least 1.
        const double mean = c.decodeMsAvg.value_or(0);
        c.decodeMsAvg = mean + (ms - mean) / double(c.decodes);
    }
    // The target is set again with each picture, so a change made through setPictureHoldTarget()
    // takes hold from the next one. When the hold is idle the picture goes straight to the sink.
    feed.pictureHold_.setTarget(pictureHoldTarget());
    if (feed.pictureHold_.isIdle()) {
        send(buffer, feed, finished);
        return;
    }
    const double due = feed.pictureHold_.push(buffer, finished);
    std::weak_ptr<CameraPipeline> weak = weak_from_this();
    DeviceFeed* target = &feed;
    // Each pushed picture has its own step; the feed lives as long as the pipeline.
    auto stepFn = std::make_shared<std::function<void()>>();
    *stepFn = [weak, target, stepFn = std::weak_ptr<std::function<void()>>(stepFn)] {
        auto self = weak.lock();
        if (!self) return;
        const double now = self->clock_();
        if (auto picture = target->pictureHold_.take(now)) {
            self->send(*picture, *target, now);
        } else if (auto next = target->pictureHold_.nextDue(); next && *next > now) {
            // The queue's clock ran a hair ahead of ours: try again when due,
            // so the last picture of a burst is never stranded.
            if (auto again = stepFn.lock()) self->framesQueue_->asyncAfter(*next - now, [again] { (*again)(); });
        }
    };
    // The queued closure owns the step. The step refers to itself only weakly, because a strong
    // reference inside its own function would be a cycle that is never freed, and a retry hands
    // ownership to the next closure. A due time already past becomes a delay of 0.
    framesQueue_->asyncAfter(std::max(due - clock_(), 0.0), [stepFn] { (*stepFn)(); });
}

void CameraPipeline::send(const PixelBufferRef& buffer, DeviceFeed& feed, double now) {
    // Kept even when the sink does not take the picture, so that decide() has one to repeat. The
    // card is dropped here and made anew when it is next needed.
    feed.heldBuffer_ = buffer;
    feed.cardBuffer_.reset();
    feed.tracker_.frameDecoded(now);
    if (feed.sink->enqueue(buffer) == SinkEnqueueResult::enqueued) {
        feed.tracker_.enqueued(clock_());
        std::lock_guard g(feed.lock_);
        feed.counters_.feed = FeedKind::live;
    }
}

// Fills the gaps between pictures by repeating the held one or showing the card. The card is made
// once and kept until a picture is sent or the sink starts again. With nothing held, or when no
// card could be made, the step returns and leaves the feed's kind as it was.
void CameraPipeline::applyFeedDecision(DeviceFeed& feed, double now) {
    const FeedAction action = FeedPolicy::decide(feed.tracker_.inputs(now));
    PixelBufferRef buffer;
    FeedKind kind = FeedKind::stopped;
    switch (action) {
        case FeedAction::none: return;
        case FeedAction::reenqueueLast:
            buffer = feed.heldBuffer_;
            kind = FeedKind::held;
            break;
        case FeedAction::showCard:
            if (!feed.cardBuffer_) feed.cardBuffer_ = feed.makeCard(compositor_);
            buffer = feed.cardBuffer_;
            kind = FeedKind::card;
            break;
    }
    if (!buffer) return;
    {
        std::lock_guard g(feed.lock_);
        feed.counters_.feed = kind;
    }
    if (feed.sink->enqueue(buffer) == SinkEnqueueResult::enqueued) feed.tracker_.enqueued(clock_());
}

// Drops the buffers of the earlier run, so that a new viewer does not first see an old picture.
// The start time lets servedFeeds() refuse older pictures as well: with a start at 100.0, one
// received at 99.8 is skipped and one received at 100.0 is shown.
void CameraPipeline::sinkStarted(DeviceFeed& feed, double now) {
    feed.tracker_.sinkStarted(now);
    feed.heldBuffer_.reset();
    feed.cardBuffer_.reset();
    feed.sinkStartedAt_ = now;
    std::lock_guard g(feed.lock_);
    feed.counters_.sinkRunning = true;
}

// MARK: watcher

void CameraPipeline::wakeDecide() {
    // Goes through the frames queue because decideParked_ has no lock and observe() calls from the
    // state queue. The flag is checked again there, so of several queued wakes only the first
    // reschedules the timer.
    framesQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->decideParked_) return;
        auto run = self->running();
        if (!run) return;
        self->decideParked_ = false;
        run->decideTimer->schedule(0, decideInterval);
    });
}

void CameraPipeline::decide() {
    auto run = running();
    if (!run) return;
    const double now = clock_();
    DeviceFeed* feeds[2] = {landscape_.get(), portrait_.get()};
    bool runs[2] = {false, false};
    SinkActivity activity = SinkActivity::none;
    for (int i = 0; i < 2; ++i) {
        DeviceFeed& feed = *feeds[i];
        SinkAction action;
        bool wasRunning = false;
        {
            std::lock_guard g(feed.lock_);
            action = feed.needsListedDevice ? feed.reading_.watcher.sinkAction(now, feed.reading_.deviceListed)
                                            : feed.reading_.watcher.sinkAction(now);
            wasRunning = feed.counters_.sinkRunning;
        }
        // The wanted action is compared with sinkRunning, so the sink is started or stopped only
        // on a change, not on each turn of the timer. The sink is called without the feed's lock,
        // which keeps the state queue and the statistics from waiting on it.
        if (action == SinkAction::stop && wasRunning) {
            feed.sink->stop();
            std::lock_guard g(feed.lock_);
            feed.counters_.sinkRunning = false;
            feed.counters_.feed = FeedKind::stopped;
        } else if (action == SinkAction::run && !wasRunning) {
            feed.sink->start();
            sinkStarted(feed, now);
        }
        runs[i] = action == SinkAction::run;
        if (runs[i]) {
            std::lock_guard g(feed.lock_);
            // The stronger need of the two feeds wins. A feed that should not run adds nothing, so
            // with both stopped the activity is none.
            activity = SinkActivities::strongest(activity, feed.reading_.watcher.activity(true, now));
        }
    }
    applyActivity(activity);
    for (int i = 0; i < 2; ++i) {
        // A started sink need not be bound yet. Held pictures and cards wait until its status says
        // so, and a later turn of the timer then sends them.
        if (runs[i] && feeds[i]->sink->status().bound) applyFeedDecision(*feeds[i], now);
    }
    // Both sinks stopped and meant to stay so: nothing to do until a state
    // reading, a picture or a local frame wakes the step.
    if (!runs[0] && !runs[1]) {
        // A wake that the state queue posts during this step runs after it on the frames queue. It
        // then finds decideParked_ set and starts the timer again, so a viewer who arrives at this
        // moment is not missed.
        run->decideTimer->park();
        decideParked_ = true;
    }
}

void CameraPipeline::applyActivity(SinkActivity activity) {
    {
        std::lock_guard g(activityLock_);
        // This runs on each turn of the decision timer, so an unchanged activity returns here and
        // the log gets a line only when it changes.
        if (activity_ == activity) return;
        activity_ = activity;
    }
    // Nothing here puts a desktop to sleep on its own; the word is what the
    // statistics and the log show of it.
    log::info("Orvanex camera pipeline: activity " + std::string(mirola::rawValue(activity)));
}

SinkActivity CameraPipeline::activity() const {
    std::lock_guard g(activityLock_);
    return activity_;
}

void CameraPipeline::pollState() {
    auto run = running();
    if (!run) return;
    std::optional<std::vector<CameraDevice>> devices;
    // One list serves both feeds. When the debug switch leaves it unset, readState() treats both
    // devices as missing.
    if (!run->config.debugFailStateRead) devices = hal_.all();
    readState(*landscape_, devices);
    readState(*portrait_, devices);
    rearmStatePoll();
}

void CameraPipeline::readState(DeviceFeed& feed, const std::optional<std::vector<CameraDevice>>& devices) {
    std::optional<CameraDevice> device;
    if (devices) device = CameraHAL::camera(feed.uid, *devices);
    // The listener is registered before the state is read. A change between the two steps is then
    // reported, whereas in the other order it could go unnoticed until the next poll.
    registerListener(device ? std::optional<uint32_t>(device->id) : std::nullopt, feed);
    std::optional<CameraState> state;
    if (device) {
        if (auto text = hal_.readString(device->id, CameraContract::stateSelector)) state = CameraState::parse(*text);
    }
    observe(feed, device.has_value(), state);
}

void CameraPipeline::readListened(DeviceFeed& feed, const mediaio::PropertyValue& carried) {
    auto run = running();
    if (!run) return;
    std::optional<std::string> text;
    // A notice still queued when its listener was removed finds no listenerDevice_. No text is
    // taken from it, and the whole list is read instead.
    if (!run->config.debugFailStateRead && feed.listenerDevice_) {
        // The extension sends its state with every change, so a beat costs
        // no round trip; a notice without it is read back.
        if (auto* sent = std::get_if<std::string>(&carried))
            text = *sent;
        else
            text = hal_.readKnownString(*feed.listenerDevice_, CameraContract::stateSelector);
    }
    if (text) {
        observe(feed, true, CameraState::parse(*text));
    } else {
        // Gone or unreadable: the whole list tells which.
        std::optional<std::vector<CameraDevice>> devices;
        if (!run->config.debugFailStateRead) devices = hal_.all();
        readState(feed, devices);
    }
    rearmStatePoll();
}

void CameraPipeline::observe(DeviceFeed& feed, bool listed, const std::optional<CameraState>& state) {
    const double now = clock_();
    bool wake = false;
    {
        std::lock_guard g(feed.lock_);
        feed.reading_.deviceListed = listed;
        feed.reading_.watcher.observe(state, now);
        // A missing state leaves the last heartbeat in place for the statistics, while the watcher
        // above is told of the gap.
        if (state) feed.reading_.heartbeat = state->heartbeat;
        const SinkAction action = feed.needsListedDevice ? feed.reading_.watcher.sinkAction(now, listed)
                                                         : feed.reading_.watcher.sinkAction(now);
        // decide() is needed when the sink should run, and also while it still runs, so that it
        // can be stopped. With neither, the timer stays parked and an idle computer does no
        // needless work.
        wake = action == SinkAction::run || feed.counters_.sinkRunning;
    }
    if (wake) wakeDecide();
}

// While both cameras are listened to, fresh and fed by nobody, every change
// of their state arrives through the listeners (the extension's heartbeat
// among them, every other second), so the poll only checks, once, that the
// heartbeat has not stopped; otherwise it reads every second.
static_assert(2 * CameraContract::heartbeatNoticeInterval <= HostTiming::heartbeatStaleAfter,
              "a heartbeat told this seldom would look stale between two notices");
void CameraPipeline::rearmStatePoll() {
    auto run = running();
    if (!run) return;
    const double now = clock_();
    bool quiet = true;
    for (DeviceFeed* feed : {landscape_.get(), portrait_.get()}) {
        if (!feed->listenerToken_) quiet = false;
        std::lock_guard g(feed->lock_);
        if (feed->counters_.sinkRunning || feed->reading_.watcher.state(now) != WatcherState::fresh) quiet = false;
    }
    if (quiet) {
        // This is a single shot, and each notice passes through here and sets it anew. It
        // therefore fires only once neither a notice nor a poll has come for heartbeatStaleAfter.
        run->stateTimer->schedule(HostTiming::heartbeatStaleAfter);
        statePollRelaxed_ = true;
    } else if (statePollRelaxed_) {
        // Scheduled only on leaving the relaxed state. Doing it after each reading would restart
        // the interval over and over, and frequent notices could then hold the poll off.
        run->stateTimer->schedule(HostTiming::statePollInterval, HostTiming::statePollInterval);
        statePollRelaxed_ = false;
    }
}

void CameraPipeline::registerListener(std::optional<uint32_t> device, DeviceFeed& feed) {
    // Without a camera system the device list is empty and no token was ever stored, so this
    // return also keeps the lines below from using a null system.
    if (!device && !feed.listenerToken_) return;
    // The listener belongs to a bus object and not to a UID. If the same camera comes back with id
    // 15 instead of 12, this test fails, the old listener is removed and a new one is added.
    if (device && feed.listenerDevice_ == device && feed.listenerToken_) return;
    if (feed.listenerToken_) hal_.system()->removePropertyListener(*feed.listenerToken_);
    feed.listenerToken_.reset();
    feed.listenerDevice_.reset();
    if (!device) return;
    std::weak_ptr<CameraPipeline> weak = weak_from_this();
    DeviceFeed* target = &feed;
    auto added = hal_.system()->addPropertyValueListener(
        *device, mediaio::PropertyAddress{CameraContract::stateSelector}, stateQueue_,
        [weak, target](const mediaio::PropertyValue& carried) {
            if (auto self = weak.lock()) self->readListened(*target, carried);
        });
    // With no token kept, rearmStatePoll() does not relax the poll, and the next reading tries to
    // register again.
    if (!added.ok()) {
        log::error("Orvanex camera pipeline: state listener failed status=" + std::to_string(added.status));
        return;
    }
    feed.listenerDevice_ = device;
    feed.listenerToken_ = added.value;
}

// Both feeds are asked with the same time. As in decide(), portrait counts only while its device
// is listed and landscape is asked without that condition. A pipeline that is not running answers
// false.
bool CameraPipeline::cameraWatched() const {
    if (!running()) return false;
    const double now = clock_();
    {
        std::lock_guard g(landscape_->lock_);
        if (landscape_->reading_.watcher.mayBeWatched(now)) return true;
    }
    std::lock_guard g(portrait_->lock_);
    return portrait_->reading_.deviceListed && portrait_->reading_.watcher.mayBeWatched(now);
}

void CameraPipeline::handleWake() {
    auto run = running();
    if (!run) return;
    run->receiver->stop();
    run->receiver->start();
    for (DeviceFeed* feed : {landscape_.get(), portrait_.get()}) {
        // Only running sinks are bound again. A stopped one is left alone, since decide() starts
        // it when a viewer appears.
        if (feed->counters().sinkRunning) feed->sink->rebindNow();
    }
}

// MARK: statistics

CameraStats CameraPipeline::statsSnapshot() const {
    CameraStats s;
    auto run = running();
    if (!run) return s;
    // One time serves the ages and watcher states below, so these figures within a snapshot agree
    // with each other.
    const double now = clock_();

    const ReceiverCounters rc = run->receiver->snapshot();
    s.frames = rc.frames;
    s.bytes = rc.latestBytes;
    s.overwritten = rc.overwritten;
    s.rejectedOversize = rc.rejectedOversize;
    s.rejectedUnpaired = rc.rejectedUnpaired;
    s.rejectedMalformed = rc.rejectedMalformed;
    s.truncatedBodies = rc.truncatedBodies;
    s.idleDrops = rc.idleDrops;
    s.listenerStarts = rc.listenerStarts;
    s.lastMount = rc.lastMount;
    s.thermal = rc.thermal;
    s.pressure = rc.pressure;
    // -1 stands for no picture received so far, which keeps it apart from 0, a picture less than a
    // second old.
    s.age = rc.lastReceiptAt ? ageSeconds(now, *rc.lastReceiptAt) : -1;
    s.connected = rc.lastReceiptAt && now - *rc.lastReceiptAt < HostTiming::streamingWindow;
    for (const auto& [device, receipt] : rc.devices) {
        s.devices[device] = CameraStats::DeviceStats{receipt.frames, ageSeconds(now, receipt.lastReceiptAt)};
    }

    // Counters, sink status and reading are copied one after another, each under its own
    // protection. Each copy is consistent in itself, but a picture may arrive between two of them,
    // so decodes and enqueued need not match exactly.
    const Counters lc = landscape_->counters();
    s.decodes = lc.decodes;
    s.decodeFailures = lc.decodeFailures;
    s.decodeMs = lc.decodeMs;
    s.decodeMsAvg = lc.decodeMsAvg;
    s.sourceSize = lc.sourceSize;
    s.sinkRunning = lc.sinkRunning;
    s.feed = std::string(rawValue(lc.feed));

    const SinkStatus ls = landscape_->sink->status();
    s.sinkBound = ls.bound;
    s.sinkBinds = ls.binds;
    if (ls.deviceID) s.sinkDeviceID = int64_t(*ls.deviceID);
    if (ls.startStatus) s.sinkStartStatus = int64_t(*ls.startStatus);
    s.deviceListed = ls.deviceListed;
    s.authorization = ls.authorization;
    s.runningSomewhere = ls.runningSomewhere;
    s.enqueued = ls.enqueued;
    s.dropped = ls.dropped;

    const WatcherReading lr = landscape_->reading();
    s.watchers = lr.watcher.watchers(now);
    s.watcherState = std::string(mirola::rawValue(lr.watcher.state(now)));
    s.heartbeat = cappedHeartbeat(lr.heartbeat);
    s.activity = std::string(mirola::rawValue(activity()));
    s.passThrough = run->config.passThrough1440;
    // The provider is optional and runs on the thread that asks for the statistics. Without one
    // the default activation is reported.
    const CameraActivation activation =
        run->config.activationProvider ? run->config.activationProvider() : CameraActivation{};
    s.activation = activation.state;
    s.activationError = activation.errorCode;

    const WatcherReading pr = portrait_->reading();
    s.portraitDeviceListed = pr.deviceListed;
    s.portraitWatchers = pr.watcher.watchers(now);
    s.portraitWatcherState = std::string(mirola::rawValue(pr.watcher.state(now)));
    s.portraitHeartbeat = cappedHeartbeat(pr.heartbeat);

    const Counters pc = portrait_->counters();
    s.portraitSinkRunning = pc.sinkRunning;
    s.portraitFeed = std::string(rawValue(pc.feed));
    s.portraitDecodes = pc.decodes;
    s.portraitDecodeFailures = pc.decodeFailures;
    s.portraitDecodeMs = pc.decodeMs;
    s.portraitDecodeMsAvg = pc.decodeMsAvg;
    s.portraitSourceSize = pc.sourceSize;

    const SinkStatus ps = portrait_->sink->status();
    s.portraitSinkBound = ps.bound;
    s.portraitSinkBinds = ps.binds;
    if (ps.deviceID) s.portraitSinkDeviceID = int64_t(*ps.deviceID);
    if (ps.startStatus) s.portraitSinkStartStatus = int64_t(*ps.startStatus);
    s.portraitEnqueued = ps.enqueued;
    s.portraitDropped = ps.dropped;

    s.vantry = vantryActive();
    return s;
}

}  // namespace mirola
