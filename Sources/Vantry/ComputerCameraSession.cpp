/*
 * Opens a camera on the caller's thread, then configures, reads, holds and delivers on a serial
 * queue. start() queues configure(), which sets up a descriptor watch calling readFrames() and a
 * repeating timer calling release(); the two meet in held_. stop() raises generation_ at once and
 * queues teardown(), so configuring, reading and posted reports that carry an older number drop
 * out. Reports for the owner go through post(), which checks the number again on the main queue.
 */
#include "Sources/Vantry/ComputerCameraSession.h"

#include "CameraCore/Vantry/ComputerCamera.h"

namespace mirola {

std::shared_ptr<ComputerCameraSession> ComputerCameraSession::create(std::shared_ptr<CaptureSystem> system,
                                                                     std::shared_ptr<Queue> main,
                                                                     std::shared_ptr<SerialQueue> queue, ClockFn clock,
                                                                     Hooks hooks) {
    if (!queue) queue = SerialQueue::create(queueLabel);
    if (!clock) clock = clocks::camera();
    return std::make_shared<ComputerCameraSession>(Pass{}, std::move(system), std::move(main), std::move(queue),
                                                   std::move(clock), std::move(hooks));
}

ComputerCameraSession::ComputerCameraSession(Pass, std::shared_ptr<CaptureSystem> system, std::shared_ptr<Queue> main,
                                             std::shared_ptr<SerialQueue> queue, ClockFn clock, Hooks hooks)
    : system_(std::move(system)), main_(std::move(main)), queue_(std::move(queue)), clock_(std::move(clock)),
      hooks_(std::move(hooks)) {}

ComputerCameraSession::~ComputerCameraSession() {
    // The sources are cancelled directly and not through teardown(), so hooks_.clear does not run
    // on destruction. Their callbacks hold weak references and do nothing once the session is
    // gone.
    if (timer_) timer_->cancel();
    if (retry_) retry_->cancel();
    if (source_) source_->cancel();
}

double ComputerCameraSession::holdMs() const {
    // The hold is set by the owner's thread and read on the session queue for each copied picture,
    // hence the lock.
    std::lock_guard guard(lock_);
    return holdMs_;
}

void ComputerCameraSession::setHoldMs(double ms) {
    std::lock_guard guard(lock_);
    holdMs_ = ms;
}

size_t ComputerCameraSession::heldCount() {
    size_t n = 0;
    queue_->sync([&] { n = held_.count(); });
    return n;
}

CaptureError ComputerCameraSession::start(const std::string& uniqueID) {
    auto opened = system_->open(uniqueID);
    if (opened.error != CaptureError::none || !opened.stream) return opened.error;
    std::shared_ptr<CaptureStream> stream = std::move(opened.stream);
    // Read here and not inside the block, so a stop() made before the block runs is noticed:
    // start() reads 4, stop() makes it 5, and configure() returns at its first line.
    const uint64_t generation = generation_.load();
    std::weak_ptr<ComputerCameraSession> weak = weak_from_this();
    queue_->async([weak, stream, generation] {
        if (auto self = weak.lock()) self->configure(stream, generation, false);
    });
    return CaptureError::none;
}

void ComputerCameraSession::stop() {
    // Raised before the teardown is queued, so reports already waiting on the main queue turn
    // stale immediately.
    generation_++;
    std::weak_ptr<ComputerCameraSession> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->teardown();
    });
}

void ComputerCameraSession::post(uint64_t generation, std::function<void()> action) {
    if (!action || !main_) return;
    std::weak_ptr<ComputerCameraSession> weak = weak_from_this();
    // Word from a capture that was stopped since is stale.
    main_->async([weak, generation, action = std::move(action)] {
        auto self = weak.lock();
        if (self && self->generation_.load() == generation) action();
    });
}

void ComputerCameraSession::configure(const std::shared_ptr<CaptureStream>& stream, uint64_t generation, bool wasBusy) {
    // A retry comes through here too, so a busy camera is given up once stop() has been called.
    if (generation != generation_.load()) return;
    auto modes = stream->modes();
    std::vector<ComputerCamera::Format> formats;
    // One format per mode in the same order, so the index found below also fits modes.
    for (const auto& m : modes) formats.push_back({m.width, m.height, m.minFPS, m.maxFPS});
    auto index = ComputerCamera::nearestFormat(formats);
    if (!index) {
        post(generation, hooks_.failed);
        return;
    }
    const CaptureMode& mode = modes[*index];
    // Left empty when the mode's range does not include captureFPS; a mode of 5 to 15 would get no
    // rate if captureFPS were above 15.
    std::optional<double> fps;
    if (mode.minFPS <= ComputerCamera::captureFPS && ComputerCamera::captureFPS <= mode.maxFPS)
        fps = ComputerCamera::captureFPS;
    switch (stream->start(mode, fps)) {
        case CaptureError::none: break;
        case CaptureError::busy: {
            // Reported on the first busy answer only. Retries pass wasBusy as true and stay silent
            // until the camera starts, when the matching false is sent.
            if (!wasBusy && hooks_.interrupted) post(generation, [h = hooks_.interrupted] { h(true); });
            std::weak_ptr<ComputerCameraSession> weak = weak_from_this();
            if (retry_) retry_->cancel();
            // The timer's block holds the open stream, so a retry starts the same stream again
            // without opening the camera a second time.
            retry_ = queue_->makeTimer([weak, stream, generation] {
                if (auto self = weak.lock()) self->configure(stream, generation, true);
            });
            retry_->schedule(busyRetry);
            return;
        }
        default: post(generation, hooks_.failed); return;
    }
    if (wasBusy && hooks_.interrupted) post(generation, [h = hooks_.interrupted] { h(false); });
    std::weak_ptr<ComputerCameraSession> weak = weak_from_this();
    auto source = FdSource::create(
        queue_, stream->fd(), FdSource::Kind::read,
        [weak, generation] {
            if (auto self = weak.lock()) self->readFrames(generation);
        },
        [stream] {});  // the stream (and its descriptor) lives until the watch ends
    if (!source) {
        post(generation, hooks_.failed);
        return;
    }
    // stream_ is set on the queue the watch also uses, so readFrames() cannot run in between and
    // find it null.
    stream_ = stream;
    source_ = std::move(source);
    timer_ = queue_->makeTimer([weak] {
        if (auto self = weak.lock()) self->release();
    });
    // The first release comes after 8 ms and then one every 8 ms, so a picture leaves at the first
    // beat after it falls due.
    timer_->schedule(releaseInterval, releaseInterval);
}

void ComputerCameraSession::readFrames(uint64_t generation) {
    if (!stream_ || generation != generation_.load()) return;
    // A few per wake-up, so the release timer keeps its beat.
    for (int i = 0; i < 4; ++i) {
        auto result = stream_->read([this](const CaptureFrame& frame) {
            auto copy = copier_.copy(frame);
            if (!copy) {
                // The copier belongs to the session queue; its count is mirrored into an atomic so
                // that copyFailures() can be read from other threads.
                copyFailures_ = copier_.failures();
                return;
            }
            // Tested before the push: with 30 held the count becomes 31, and the next picture
            // drops all 31 and waits alone. This bounds the buffers kept when pictures come in
            // faster than they fall due.
            if (held_.count() > maxHeld) held_.removeAll();
            // The due time is fixed here: a picture taken at 10.0 s with a hold of 150 ms is due
            // at 10.15 s, and a later setHoldMs() does not move it.
            held_.push(std::move(copy), clock_(), holdMs());
        });
        if (result == CaptureStream::Read::none) return;
        if (result == CaptureStream::Read::failed) {
            // teardown() leaves generation_ alone, so the failure posted next still counts as
            // current. It also resets stream_, so the loop must end here.
            teardown();
            post(generation, hooks_.failed);
            return;
        }
    }
}

void ComputerCameraSession::release() {
    const double now = clock_();
    // due() removes what it returns, so without a deliver hook the pictures are simply dropped.
    // One clock reading serves the whole batch.
    for (auto& picture : held_.due(now))
        if (hooks_.deliver) hooks_.deliver(std::move(picture), now);
}

void ComputerCameraSession::teardown() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (retry_) retry_->cancel();
    retry_.reset();
    if (source_) source_->cancel();
    source_.reset();
    stream_.reset();
    held_.removeAll();
    // Comes last, with the timer cancelled and held_ empty, so no picture of this capture follows
    // it. It also runs when nothing was streaming, so the hook must accept repeated calls.
    if (hooks_.clear) hooks_.clear();
}

}  // namespace mirola
