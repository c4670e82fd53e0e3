/*
 * Runs one virtual camera: frames taken from the sink stream are sent on to the source stream's
 * clients, and a periodic tick fills the gaps with the latest frame or a placeholder. Stream
 * starts, stops and client-list changes do no work themselves but queue a reconcile, which creates
 * or drops the frame timers to match the clients present and then publishes the state. The consume
 * timer asks for one sink frame at a time, and its completion returns to the work queue before it
 * touches shared state. Timers and callbacks hold the camera weakly, so one that runs late finds
 * it gone and does nothing.
 */
#include "CameraExtension/OrvanexDeviceSource.h"

#include <cmath>

#include "CameraExtension/ExtensionResources.h"
#include "Platform/Log/Log.h"
#include "Shared/ExtensionDecisions.h"

namespace mirola {

using namespace mediaio;

namespace {

// Filled into both duration fields of each format and reported as the stream's frame duration, so
// the streams offer one fixed rate; 30 frames a second would give about 0.0333 s.
constexpr double frameDuration = 1.0 / CameraContract::frameRate;

StreamFormat makeStreamFormat(const CameraDeviceSpec& spec, uint32_t pixelFormat) {
    return StreamFormat{pixelFormat, spec.width, spec.height, frameDuration, frameDuration};
}

// Built on first use and then shared, because the state name is needed for every publish as well
// as for property reads.
const std::string& statePropertyName() {
    static const std::string name(CameraContract::statePropertyName);
    return name;
}

// The property constants are string views while the name sets and state maps are keyed by
// std::string, so each lookup goes through this copy.
std::string name(std::string_view n) { return std::string(n); }

}  // namespace

// --- source stream

OrvanexSourceStream::OrvanexSourceStream(const CameraDeviceSpec& spec, std::weak_ptr<OrvanexDeviceSource> owner)
    : owner_(std::move(owner)) {
    // Keeps the order of sourcePixelFormats: send() uses the active index on that array, while
    // setStreamProperties() checks it against formats_, so the two must stay parallel.
    for (uint32_t format : CameraContract::sourcePixelFormats) formats_.push_back(makeStreamFormat(spec, format));
}

PropertyNames OrvanexSourceStream::availableProperties() {
    return {name(property::streamActiveFormatIndex), name(property::streamFrameDuration)};
}

// Answers just the names asked for that this stream knows; others are left out of the result
// rather than reported as errors.
PropertyStates OrvanexSourceStream::streamProperties(const PropertyNames& names) {
    PropertyStates out;
    if (names.contains(name(property::streamActiveFormatIndex)))
        out[name(property::streamActiveFormatIndex)] = PropertyState{activeFormatIndex_, false};
    if (names.contains(name(property::streamFrameDuration)))
        out[name(property::streamFrameDuration)] = PropertyState{frameDuration, false};
    return out;
}

// Only the active format index can be changed. A missing entry, a value that is not an int64_t or
// an index out of range leaves the format as it was, and the caller still gets ok; a refused index
// shows only in the log.
Status OrvanexSourceStream::setStreamProperties(const PropertyStates& states) {
    auto it = states.find(name(property::streamActiveFormatIndex));
    if (it == states.end()) return status::ok;
    const int64_t* index = std::get_if<int64_t>(&it->second.value);
    if (index == nullptr) return status::ok;
    if (*index == activeFormatIndex_) return status::ok;
    // The lower bound is tested first, so a negative index never reaches send(), which uses the
    // stored value as an array subscript unchecked. With two formats, 0 and 1 pass while -1 and 2
    // are refused.
    if (*index >= 0 && *index < int64_t(formats_.size())) {
        log::info("active format " + std::to_string(*index));
        // Takes effect at the next send(), which reads the index afresh for each frame, repeats
        // and placeholders included.
        activeFormatIndex_ = *index;
    } else {
        log::error("refused active format index " + std::to_string(*index));
    }
    return status::ok;
}

bool OrvanexSourceStream::authorizedToStartStream(const StreamClient&) { return true; }

// Starts no timer here: the queued reconcile() looks at the real client list, so repeated or
// overlapping starts cannot create a second timer. If the camera is already gone, nothing is
// queued.
Status OrvanexSourceStream::startStream() {
    if (auto o = owner_.lock()) o->scheduleReconcile();
    return status::ok;
}

Status OrvanexSourceStream::stopStream() {
    if (auto o = owner_.lock()) o->scheduleReconcile();
    return status::ok;
}

// --- sink stream

OrvanexSinkStream::OrvanexSinkStream(const CameraDeviceSpec& spec, std::weak_ptr<OrvanexDeviceSource> owner)
    : formats_{makeStreamFormat(spec, CameraContract::pixelFormat)}, owner_(std::move(owner)) {}

PropertyNames OrvanexSinkStream::availableProperties() {
    return {name(property::streamActiveFormatIndex),          name(property::streamFrameDuration),
            name(property::streamSinkBufferQueueSize),        name(property::streamSinkBuffersRequiredForStartup),
            name(property::streamSinkBufferUnderrunCount),    name(property::streamSinkEndOfData)};
}

PropertyStates OrvanexSinkStream::streamProperties(const PropertyNames& names) {
    // Constants, since the sink has a single format at index 0 and setting its properties changes
    // nothing.
    const std::pair<std::string_view, PropertyValue> all[] = {
        {property::streamActiveFormatIndex, int64_t(0)},
        {property::streamFrameDuration, frameDuration},
        {property::streamSinkBufferQueueSize, int64_t(CameraContract::sinkQueueSize)},
        {property::streamSinkBuffersRequiredForStartup, int64_t(1)},
        {property::streamSinkBufferUnderrunCount, int64_t(0)},
        {property::streamSinkEndOfData, int64_t(0)},
    };
    PropertyStates out;
    for (const auto& [n, v] : all) {
        if (names.contains(name(n))) out[name(n)] = PropertyState{v, false};
    }
    return out;
}

// A client without a signing ID is refused just like one with a different ID; the log line is
// written before the decision, so refused attempts leave a trace too.
bool OrvanexSinkStream::authorizedToStartStream(const StreamClient& client) {
    log::info("sink authorize signingID=" + client.signingID.value_or("nil") +
              " pid=" + std::to_string(client.identity.pid));
    return client.signingID && *client.signingID == CameraContract::hostSigningID;
}

Status OrvanexSinkStream::startStream() {
    if (auto o = owner_.lock()) o->scheduleReconcile();
    return status::ok;
}

Status OrvanexSinkStream::stopStream() {
    if (auto o = owner_.lock()) o->scheduleReconcile();
    return status::ok;
}

// --- device source

std::shared_ptr<OrvanexDeviceSource> OrvanexDeviceSource::make(const CameraDeviceSpec& spec,
                                                               DeviceSourceSettings settings) {
    // Made in two steps because weak_from_this() yields nothing inside a constructor, and start()
    // hands weak references to the device, streams and timers. Pass is private, so other code
    // cannot construct a camera that was never started.
    auto self = std::make_shared<OrvanexDeviceSource>(Pass{}, spec, std::move(settings));
    self->start();
    return self;
}

OrvanexDeviceSource::OrvanexDeviceSource(Pass, const CameraDeviceSpec& spec, DeviceSourceSettings settings)
    : spec_(spec), settings_(std::move(settings)) {}

// Observers go first, so no further client change is reported for this camera, then the timers
// stop. The frame timers are null while their stream has no clients, hence the check.
OrvanexDeviceSource::~OrvanexDeviceSource() {
    for (auto& [stream, token] : clientObservations_) stream->removeClientObserver(token);
    for (auto* timer : {&tickTimer_, &consumeTimer_, &heartbeatTimer_}) {
        if (*timer) (*timer)->cancel();
    }
}

void OrvanexDeviceSource::start() {
    // The camera owns the device, streams and timers; a strong reference captured in their
    // callbacks would form a cycle and keep the camera alive for good.
    std::weak_ptr<OrvanexDeviceSource> weak = weak_from_this();
    device_ = Device::make(spec_.name, spec_.deviceUID, weak);

    sourceStream_ = std::make_shared<OrvanexSourceStream>(spec_, weak);
    // Set after construction because the stream needs a weak pointer to its finished source
    // object. The source owns the stream, and the stream points back weakly.
    sourceStream_->stream_ = Stream::make(spec_.name + ".Video", spec_.sourceStreamUID, Direction::source,
                                          std::weak_ptr<StreamSource>(sourceStream_));
    sinkStream_ = std::make_shared<OrvanexSinkStream>(spec_, weak);
    sinkStream_->stream_ = Stream::make(spec_.name + ".Sink", spec_.sinkStreamUID, Direction::sink,
                                        std::weak_ptr<StreamSource>(sinkStream_));
    sinkStream_->stream_->setSinkQueueSize(size_t(CameraContract::sinkQueueSize));

    // Source first, so the sink stream has the contract's index 1.
    for (const auto& stream : {sourceStream_->stream_, sinkStream_->stream_}) {
        // A stream that cannot be added is logged and setup goes on, so the members used below are
        // set either way.
        if (Status st = device_->addStream(stream); st != status::ok)
            log::error("addStream failed: status " + std::to_string(st));
    }

    // May come back null; tick() tries again when it first needs the picture.
    placeholder_ = ExtensionResources::loadPlaceholder(spec_, settings_.placeholderResource);

    for (const auto& stream : {sourceStream_->stream_, sinkStream_->stream_}) {
        // The observer can run on another thread, so it only queues a reconcile. The token is
        // stored with its stream because the destructor needs both to unregister.
        const uint64_t token = stream->observeClients([weak] {
            if (auto self = weak.lock()) self->scheduleReconcile();
        });
        clientObservations_.emplace_back(stream, token);
    }

    // Set before the timer is armed, as heartbeat() counts from it. Arming also reads both
    // streams' client lists, so it has to follow their creation.
    bornAt_ = settings_.queue->now();
    heartbeatTimer_ = settings_.queue->makeTimer([weak] {
        if (auto self = weak.lock()) self->beat();
    });
    armHeartbeat();
}

// Beats fall on the whole multiples of the interval on the queue's clock; the
// count is those passed since the camera was made, whether or not the timer
// ran at each, so a read between two runs of the timer finds it current.
uint64_t OrvanexDeviceSource::heartbeat() const {
    constexpr double interval = CameraContract::heartbeatInterval;
    // Each time is floored separately, so whole-second marks passed are counted, not seconds
    // elapsed. With a 1 s interval, a camera made at 10.7 and read at 13.2 gives 13 - 10 = 3,
    // though only 2.5 s went by.
    const double beats = std::floor(settings_.queue->now() / interval) - std::floor(bornAt_ / interval);
    // A negative count must not reach the unsigned conversion, so it becomes 0.
    return beats > 0 ? uint64_t(beats) : 0;
}

// Every camera's timer runs on the same whole seconds: one wake-up and one
// round of notices for all of them. While a stream has clients the queue
// runs many times a second anyway and every tenth beat logs the counters, so
// the timer runs on every beat; without clients only on the notice beats, the
// only ones that tell anybody anything.
void OrvanexDeviceSource::armHeartbeat() {
    const bool busy =
        !sourceStream_->stream_->streamingClients().empty() || !sinkStream_->stream_->streamingClients().empty();
    // Each reconcile comes through here, so a timer already running at the right pace is left
    // alone. The isArmed() test matters for the first call: without clients, busy equals the
    // flag's initial false and the timer would otherwise never start.
    if (heartbeatTimer_->isArmed() && busy == beatingEverySecond_) return;
    beatingEverySecond_ = busy;
    heartbeatTimer_->scheduleOnBeat(busy ? CameraContract::heartbeatInterval
                                         : CameraContract::heartbeatNoticeInterval);
}

PropertyNames OrvanexDeviceSource::availableProperties() {
    return {name(property::deviceTransportType), name(property::deviceModel), statePropertyName()};
}

PropertyStates OrvanexDeviceSource::deviceProperties(const PropertyNames& names) {
    PropertyStates out;
    if (names.contains(name(property::deviceTransportType)))
        out[name(property::deviceTransportType)] = PropertyState{int64_t(fourCC("virt")), true};
    if (names.contains(name(property::deviceModel))) out[name(property::deviceModel)] = PropertyState{spec_.name, true};
    // Counted at the moment of the read, so it is right between two beats.
    if (names.contains(statePropertyName())) out[statePropertyName()] = PropertyState{currentState().encoded(), true};
    return out;
}

// May be called from any thread, as it only posts to the work queue. Several calls in a row are
// harmless because reconcile() changes nothing that already fits.
void OrvanexDeviceSource::scheduleReconcile() {
    std::weak_ptr<OrvanexDeviceSource> weak = weak_from_this();
    settings_.queue->async([weak] {
        if (auto self = weak.lock()) self->reconcile();
    });
}

// Reads the client lists and the clock at the moment of the call and caches nothing. Both streams
// must exist, so it cannot run before start() has made them.
CameraState OrvanexDeviceSource::currentState() const {
    CameraState s;
    s.contractVersion = CameraContract::contractVersion;
    s.extensionBuild = settings_.extensionBuild;
    s.watchers = int64_t(sourceStream_->stream_->streamingClients().size());
    s.sinkClients = int64_t(sinkStream_->stream_->streamingClients().size());
    s.heartbeat = heartbeat();
    return s;
}

// Clients coming and going are told at once. A beat that changes nothing
// else is told only on the notice beats of the queue's clock, the same for
// every camera, so all of them wake each bus client together and half as
// often; a reader still finds the current count between notices. A beat
// that came late and missed its notice beat is told anyway once a notice is
// due, so the app never waits much longer than the interval.
void OrvanexDeviceSource::publishState() {
    const CameraState state = currentState();
    const double now = settings_.queue->now();
    // The first call finds nothing published yet and skips these checks, so it always publishes.
    if (lastPublishedState_) {
        // Last state with only the heartbeat brought up to date: if it equals the new state,
        // nothing but the beat has moved. A new watcher makes them differ and is published at
        // once.
        CameraState beatOnly = *lastPublishedState_;
        beatOnly.heartbeat = state.heartbeat;
        if (beatOnly == state) {
            // Several reconciles within the same beat end here without a second notice.
            if (state.heartbeat == lastPublishedState_->heartbeat) return;
            if (!onNoticeBeat(now) && now - lastPublishedAt_ < CameraContract::heartbeatNoticeInterval) return;
        }
    }
    lastPublishedState_ = state;
    // Updated by notices of client changes too, so the overdue check above counts from the last
    // notice of either kind.
    lastPublishedAt_ = now;
    device_->notifyPropertiesChanged({{statePropertyName(), PropertyState{state.encoded(), true}}});
}

bool OrvanexDeviceSource::onNoticeBeat(double now) {
    constexpr auto beatsPerNotice =
        int64_t(CameraContract::heartbeatNoticeInterval / CameraContract::heartbeatInterval);
    // Rounds to the nearest beat, so a timer running slightly off still matches. With 1 s beats
    // and two beats per notice, 8.03 rounds to 8 and is a notice beat, while 9.02 rounds to 9 and
    // is not.
    return std::llround(now / CameraContract::heartbeatInterval) % beatsPerNotice == 0;
}

// Takes the handler as a member pointer so that tick and consume share one weak-reference guard.
// The caller must keep the returned timer and cancel it before dropping it.
std::shared_ptr<TimerSource> OrvanexDeviceSource::makeFrameTimer(double interval,
                                                                 void (OrvanexDeviceSource::*handler)()) {
    std::weak_ptr<OrvanexDeviceSource> weak = weak_from_this();
    auto timer = settings_.queue->makeTimer([weak, handler] {
        if (auto self = weak.lock()) ((*self).*handler)();
    });
    timer->schedule(0, interval);
    return timer;
}

// Brings the timers into line with the clients present, and does nothing for a timer that already
// fits. Since beat() calls it too, a client change whose notice was lost is picked up at the next
// heartbeat run.
void OrvanexDeviceSource::reconcile() {
    if (sourceStream_->stream_->streamingClients().empty()) {
        if (tickTimer_) tickTimer_->cancel();
        tickTimer_.reset();
    } else if (!tickTimer_) {
        // A flag left from an earlier watching period would make the first tick believe a live
        // frame had just gone out.
        liveSentSinceLastTick_ = false;
        tickTimer_ = makeFrameTimer(CameraContract::tickInterval, &OrvanexDeviceSource::tick);
    }
    if (sinkStream_->stream_->streamingClients().empty()) {
        if (consumeTimer_) consumeTimer_->cancel();
        consumeTimer_.reset();
        // With the last sink client gone, both the choice and the outstanding request are dropped,
        // so the next client starts with a fresh pick.
        currentSinkClient_.reset();
        inFlightSinkClient_.reset();
    } else if (!consumeTimer_) {
        consumeTimer_ = makeFrameTimer(CameraContract::consumeInterval, &OrvanexDeviceSource::consumeCycle);
    }
    armHeartbeat();
    publishState();
}

// Reconciles on each run, then logs the counters only while some stream has clients.
void OrvanexDeviceSource::beat() {
    reconcile();
    if (sourceStream_->stream_->streamingClients().empty() && sinkStream_->stream_->streamingClients().empty()) return;
    const auto every = uint64_t(CameraContract::countersLogInterval / CameraContract::heartbeatInterval);
    // With 1 s beats and a 10 s log interval, beats 10, 20 and 30 log; if the timer misses beat
    // 20, that line is skipped and not made up at 21.
    if (heartbeat() % every != 0) return;
    const auto& c = counters_;
    log::info("counters consumed=" + std::to_string(c.consumed) + " sentLive=" + std::to_string(c.sentLive) +
              " sentFill=" + std::to_string(c.sentFill) + " sentPlaceholder=" + std::to_string(c.sentPlaceholder) +
              " droppedSize=" + std::to_string(c.droppedSize) + " device=" + spec_.name);
}

// Keeps at most one request outstanding: while inFlightSinkClient_ is set, further runs return
// early. The slot is freed by finishConsume(), or here when the client has left.
void OrvanexDeviceSource::consumeCycle() {
    std::vector<std::string> ids;
    for (const auto& client : sinkStream_->stream_->streamingClients()) ids.push_back(client.clientID);
    // A client that left with a request outstanding is forgotten.
    if (inFlightSinkClient_ && std::find(ids.begin(), ids.end(), *inFlightSinkClient_) == ids.end())
        inFlightSinkClient_.reset();
    if (inFlightSinkClient_) return;
    // The picker gets the current choice along with the list, and the result may be none, in which
    // case the next run tries again.
    currentSinkClient_ = SinkClientPicker::pick(currentSinkClient_, ids);
    if (!currentSinkClient_) return;
    const std::string client = *currentSinkClient_;
    // Marked before the request goes out, so the completion finds the slot taken even if it
    // arrives quickly.
    inFlightSinkClient_ = client;
    std::weak_ptr<OrvanexDeviceSource> weak = weak_from_this();
    auto queue = settings_.queue;
    // The completion may run on another thread, so it captures the queue itself and hops there
    // first; the camera is locked and touched only on the work queue.
    sinkStream_->stream_->consumeSampleBuffer(client, [weak, queue, client](Stream::Consumed consumed) {
        queue->async([weak, client, consumed = std::move(consumed)]() mutable {
            if (auto self = weak.lock()) self->finishConsume(client, std::move(consumed.sample), consumed.sequenceNumber);
        });
    });
}

void OrvanexDeviceSource::finishConsume(const std::string& client, std::optional<SampleBuffer> sample,
                                        uint64_t sequence) {
    // Frees the slot only if it still belongs to this client. If A left and B was asked since, A's
    // late answer must not clear B's request, or a second one would go out beside it.
    if (inFlightSinkClient_ == client) inFlightSinkClient_.reset();
    // An answer without a picture still frees the slot above, but counts as nothing and leaves the
    // latest frame in place.
    if (!sample || !sample->image) return;
    ++counters_.consumed;
    const PixelBuffer& image = *sample->image;
    // A refused frame counts as both consumed and droppedSize, and latest_ keeps the last accepted
    // picture for the tick to repeat.
    if (!SinkFrameFilter::accepts(spec_, image.width(), image.height(), uint32_t(image.format()))) {
        ++counters_.droppedSize;
        return;
    }
    // Stored even while nobody watches, so a watcher who comes later can be served from it; its
    // arrival time lets tick() judge its age.
    latest_ = sample->image;
    latestAt_ = settings_.clock ? settings_.clock() : CameraClock::now();
    sinkStream_->stream_->notifyScheduledOutputChanged(sequence, hostTimeNanos());
    if (sourceStream_->stream_->streamingClients().empty()) return;
    // The flag is set only after a successful send, so a failed conversion leaves the gap for the
    // next tick to fill.
    if (send(latest_)) {
        ++counters_.sentLive;
        liveSentSinceLastTick_ = true;
    }
}

// Fills in when no live frame went out since the previous tick. The age stays empty until a first
// frame has been accepted, which the policy can tell apart from an old frame.
void OrvanexDeviceSource::tick() {
    std::optional<double> age;
    if (latest_) age = (settings_.clock ? settings_.clock() : CameraClock::now()) - latestAt_;
    const TickAction action =
        TickPolicy::decide(!sourceStream_->stream_->streamingClients().empty(), liveSentSinceLastTick_, age);
    // Cleared on every tick, whatever was decided: a live frame between ticks 1 and 2 is seen by
    // tick 2 alone, and tick 3 looks for a new one.
    liveSentSinceLastTick_ = false;
    switch (action) {
        case TickAction::nothing: return;
        case TickAction::resendLatest:
            if (send(latest_)) ++counters_.sentFill;
            return;
        case TickAction::sendPlaceholder:
            // Second chance for a picture that failed to load at start; while it stays missing,
            // each such tick tries again and sends nothing.
            if (!placeholder_) placeholder_ = ExtensionResources::loadPlaceholder(spec_, settings_.placeholderResource);
            if (placeholder_ && send(placeholder_)) ++counters_.sentPlaceholder;
            return;
    }
}

// Shared by live frames, repeats and placeholders. Returns false for a null buffer or a failed
// conversion, and the callers count only what returns true.
bool OrvanexDeviceSource::send(const PixelBufferRef& buffer) {
    if (!buffer) return false;
    const int64_t index = sourceStream_->activeFormatIndex_;
    PixelBufferRef out = buffer;
    if (CameraContract::sourcePixelFormats[index] == uint32_t(PixelFormat::yuv422)) {
        // The result goes into a separate reference, so latest_ and the placeholder keep their own
        // format and follow a later change of the active index.
        out = yuvConverter_.convert(*buffer);
        if (!out) {
            log::error("2vuy conversion failed");
            return false;
        }
    }
    // The very buffer goes to every client: its memory is shared, never copied.
    const int64_t now = hostTimeNanos();
    // Stamped with the time of sending, not of capture, so a repeated picture still carries a new
    // time.
    sourceStream_->stream_->send(SampleBuffer{out, SampleTiming{1, CameraContract::frameRate, now}}, false, now);
    return true;
}

}  // namespace mirola
