// The camera pipeline's multi-camera program: its scene, the program
// pictures decoded off the frames queue as they arrive, the composition on
// the program's beat, and the recording taps.
#include <algorithm>
#include <thread>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Camera/CameraPipelineParts.h"
#include "CameraCore/Vantry/VantryHints.h"

namespace mirola {

namespace {
using pipelineparts::contains;
using pipelineparts::sizeText;
}  // namespace

// MARK: program

CameraPipeline::SceneState CameraPipeline::sceneState() const {
    std::lock_guard g(sceneLock_);
    return sceneState_;
}

void CameraPipeline::setScene(const VantryScene& scene) {
    auto tiles = VantryGeometry::tiles(scene, VantrySize{double(programCanvas.width), double(programCanvas.height)});
    std::lock_guard g(sceneLock_);
    sceneState_ = SceneState{scene, std::move(tiles)};
}

VantryScene CameraPipeline::scene() const { return sceneState().scene; }

bool CameraPipeline::vantryActive() const { return isStarted() && sceneState().scene.cameras.size() > 1; }

std::optional<CameraPipeline::SceneState> CameraPipeline::activeScene(const Running& run) {
    auto state = sceneState();
    const bool active = state.scene.cameras.size() > 1;
    if (active == vantryWasActive_) return active ? std::optional<SceneState>(std::move(state)) : std::nullopt;
    vantryWasActive_ = active;
    vantryInputs_.reset();
    programGeneration_ += 1;
    for (auto& [device, decode] : programDecodes_) decode.waiting.reset();
    untiled_.clear();
    pendingDecodeSeconds_ = 0;
    lastComposedAt_.reset();
    composingSince_.reset();
    if (!active) {
        run.programTick->park();
        std::lock_guard g(programLock_);
        programBuffer_.reset();
        programImage_.reset();
        return std::nullopt;
    }
    run.programTick->schedule(0, programInterval);
    return state;
}

bool CameraPipeline::programWanted(double now) const {
    if (landscape_->counters().sinkRunning || portrait_->counters().sinkRunning) return true;
    if (keepComposing()) return true;
    std::lock_guard g(programLock_);
    return programReadAt_ && now - *programReadAt_ < programReadKeeps;
}

// The size a picture of `device` takes in the program: its tile's, or what a
// filled tile shows of it; none when no tile shows the device.
static std::optional<PixelSize> shownInProgram(const std::vector<VantryTile>& tiles, const std::string& device,
                                               PixelSize source) {
    std::optional<PixelSize> shown;
    for (const auto& tile : tiles) {
        if (tile.device != device || source.width <= 0 || source.height <= 0) continue;
        const double w = std::max(tile.rect.width, 0.0), h = std::max(tile.rect.height, 0.0);
        if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
        PixelSize size;
        if (tile.fit == TileFit::fit) {
            const PixelRect fit = CompositorGeometry::fitRect(source, {int64_t(std::ceil(w)), int64_t(std::ceil(h))});
            size = {fit.w, fit.h};
        } else {
            const double scale = std::max(w / double(source.width), h / double(source.height));
            size = {int64_t(std::ceil(double(source.width) * scale)), int64_t(std::ceil(double(source.height) * scale))};
        }
        shown = shown ? PixelSize{std::max(shown->width, size.width), std::max(shown->height, size.height)} : size;
    }
    return shown;
}

static bool hasTile(const std::vector<VantryTile>& tiles, const std::string& device) {
    return std::any_of(tiles.begin(), tiles.end(), [&](const VantryTile& t) { return t.device == device; });
}

void CameraPipeline::decodeForProgram(const std::vector<ReceivedFrame>& frames, const SceneState& active) {
    const std::set<std::string> cameras(active.scene.cameras.begin(), active.scene.cameras.end());
    vantryInputs_.keep(cameras);
    std::erase_if(untiled_, [&](const auto& entry) { return !cameras.count(entry.first); });
    if (!programWanted(clock_())) return;
    for (const auto& frame : frames) {
        if (!cameras.count(frame.device) || !frame.body) continue;
        // Nobody sees a camera without a tile: its picture waits undecoded.
        if (!hasTile(active.tiles, frame.device)) {
            untiled_.insert_or_assign(frame.device, frame);
            continue;
        }
        untiled_.erase(frame.device);
        ProgramDecode& decode = programDecodes_[frame.device];
        if (decode.running) {
            decode.waiting = frame;
        } else {
            startProgramDecode(frame, active.tiles);
        }
    }
}

// The decode runs on the crew, so this queue stays free to compose the
// pictures that are ready while the phones' decodes overlap; the result is
// stored back here, where the program inputs live.
void CameraPipeline::startProgramDecode(const ReceivedFrame& frame, const std::vector<VantryTile>& tiles) {
    programDecodes_[frame.device].running = true;
    programDecodesRunning_ += 1;
    if (!decodeCrew_) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        decodeCrew_ = std::make_unique<WorkCrew>(std::clamp(cores - 1, 1, 4), "orvanex.decode");
    }
    // The task holds the pipeline weakly: the crew ends with the pipeline.
    decodeCrew_->post([weak = weak_from_this(), queue = framesQueue_, clock = clock_, frame, tiles,
                       generation = programGeneration_] {
        const double t0 = clock();
        // A camera whose tile went meanwhile is kept whole for the next layout.
        ImageRef image = Compositor::decode(*frame.body, [&](PixelSize source) {
                             return shownInProgram(tiles, frame.device, source).value_or(source);
                         }).image;
        const double seconds = clock() - t0;
        queue->async([weak, frame, image = std::move(image), seconds, generation] {
            if (auto self = weak.lock()) self->programDecoded(frame, image, seconds, generation);
        });
    });
}

void CameraPipeline::programDecoded(const ReceivedFrame& frame, const ImageRef& image, double seconds,
                                    uint64_t generation) {
    ProgramDecode& decode = programDecodes_[frame.device];
    decode.running = false;
    programDecodesRunning_ -= 1;
    std::optional<ReceivedFrame> next = std::move(decode.waiting);
    decode.waiting.reset();
    auto run = running();
    std::optional<SceneState> active;
    if (run) active = activeScene(*run);
    // Begun before the program inputs were emptied, or for a camera that
    // left the scene: not a picture of this program.
    const bool current = generation == programGeneration_ && active && contains(active->scene.cameras, frame.device);
    if (current) {
        if (image) {
            pendingDecodeSeconds_ += seconds;
            storeProgramPicture(image, frame);
        } else {
            countFailure(*landscape_);
        }
    }
    if (next && active && contains(active->scene.cameras, next->device) && programWanted(clock_())) {
        startProgramDecode(*next, active->tiles);
    }
    if (current && image) composeSoon(*active);
}

// A newer picture of the camera may already be in from the other road.
void CameraPipeline::storeProgramPicture(const ImageRef& image, const ReceivedFrame& frame) {
    const auto& stored = vantryInputs_.pictures();
    if (auto it = stored.find(frame.device); it != stored.end() && it->second.receivedAt > frame.receivedAt) return;
    vantryInputs_.store(image, frame.device, frame.receivedAt);
}

// A camera that a layout just gave a tile shows its newest picture at once.
void CameraPipeline::decodeNewlyTiled(const SceneState& active) {
    for (auto it = untiled_.begin(); it != untiled_.end();) {
        if (!hasTile(active.tiles, it->first)) {
            ++it;
            continue;
        }
        const ReceivedFrame frame = std::move(it->second);
        it = untiled_.erase(it);
        const double t0 = clock_();
        ImageRef image = Compositor::decode(*frame.body, [&](PixelSize source) {
                             return shownInProgram(active.tiles, frame.device, source).value_or(source);
                         }).image;
        if (!image) {
            countFailure(*landscape_);
            continue;
        }
        pendingDecodeSeconds_ += clock_() - t0;
        storeProgramPicture(image, frame);
    }
}

void CameraPipeline::composeSoon(const SceneState& active) {
    // A new picture is composed at once rather than at the next tick, which
    // could be a whole frame interval away; at most twice per tick interval
    // so several phones do not multiply the work.
    const double now = clock_();
    if (lastComposedAt_ && now - *lastComposedAt_ < programInterval / 2) {
        if (composeSoonPending_) return;
        composeSoonPending_ = true;
        std::weak_ptr<CameraPipeline> weak = weak_from_this();
        framesQueue_->asyncAfter(*lastComposedAt_ + programInterval / 2 - now, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->composeSoonPending_ = false;
            auto run = self->running();
            if (!run) return;
            auto active = self->activeScene(*run);
            // Composed now, without asking the limit again: the wait was it.
            if (active && self->programWanted(self->clock_())) self->composeIfChanged(*active, self->clock_(), false);
        });
        return;
    }
    composeIfChanged(active, now, false);
}

void CameraPipeline::composeProgram() {
    auto run = running();
    if (!run) return;
    auto active = activeScene(*run);
    if (!active) return;
    const double now = clock_();
    if (!programWanted(now)) {
        composingSince_.reset();
        std::lock_guard g(programLock_);
        programBuffer_.reset();
        programImage_.reset();
        card_.reset();
        cardImage_.reset();
        return;
    }
    composeIfChanged(*active, now, true);
}

void CameraPipeline::composeIfChanged(const SceneState& active, double now, bool fromTick) {
    if (!composingSince_) composingSince_ = now;
    bool hasProgram = false;
    {
        std::lock_guard g(programLock_);
        hasProgram = programBuffer_ != nullptr;
    }
    if (!hasProgram) vantryInputs_.forgetComposed();
    if (!untiled_.empty()) decodeNewlyTiled(active);
    auto changed = vantryInputs_.takeChanged(active.scene, now);
    if (!changed) {
        // No scene camera sends any more: the camera shows the card, and so
        // does the program, rather than the last pictures of phones that
        // went. Only pictures still on their way in the program's first
        // moments are waited for, as the camera waits for its first one.
        const bool waiting = now - *composingSince_ < HostTiming::firstDecodeGrace && sceneSends(active.scene, now);
        if (vantryInputs_.composedNothing() && !waiting) {
            std::lock_guard g(programLock_);
            if (!card_ || programBuffer_ != card_) {
                programBuffer_ = cardLocked();
                programImage_ = cardImage_;
            }
        }
        if (!fromTick) return;
        PixelBufferRef current;
        {
            std::lock_guard g(programLock_);
            current = programBuffer_;
        }
        // A picture being decoded or waiting to be composed comes after it.
        if (current) handToProgramTap(current, now, programDecodesRunning_ > 0 || composeSoonPending_);
        return;
    }
    const double t0 = clock_();
    sweepPoolsLater(t0);
    PixelBufferRef buffer = compositor_.composeScene(active.tiles, changed->pictures, programCanvas);
    if (!buffer) {
        countFailure(*landscape_);
        return;
    }
    const double decode = pendingDecodeSeconds_;
    pendingDecodeSeconds_ = 0;
    const double t1 = clock_();
    {
        std::lock_guard g(programLock_);
        programBuffer_ = buffer;
        programImage_.reset();
        card_.reset();
        cardImage_.reset();
    }
    lastComposedAt_ = now;
    ++programComposed_;
    programMadeFrom_ = changed->newest;
    // The recorder hears from the tick alone: one call per tick.
    if (fromTick) handToProgramTap(buffer, now);

    const auto served = servedFeeds(changed->newest);
    const bool toLandscape = std::find(served.begin(), served.end(), landscape_.get()) != served.end();
    const bool toPortrait = std::find(served.begin(), served.end(), portrait_.get()) != served.end();
    const std::string canvas = sizeText(programCanvas.width, programCanvas.height);
    if (toLandscape) {
        {
            std::lock_guard g(landscape_->lock_);
            landscape_->counters_.sourceSize = canvas;
        }
        show(buffer, *landscape_, (decode + t1 - t0) * 1000, t1);
    }
    if (toPortrait) {
        const double t2 = clock_();
        {
            std::lock_guard g(portrait_->lock_);
            portrait_->counters_.sourceSize = canvas;
        }
        ImageRef image;
        {
            std::lock_guard g(programLock_);
            image = programImageLocked();
        }
        PixelBufferRef fitted = image ? compositor_.compose(*image, CompositorGeometry::portraitCanvas) : nullptr;
        if (!fitted) {
            countFailure(*portrait_);
            return;
        }
        const double t3 = clock_();
        show(fitted, *portrait_, (decode + t1 - t0 + t3 - t2) * 1000, t3);
    }
}

void CameraPipeline::handToProgramTap(const PixelBufferRef& buffer, double now, bool newerComing) {
    ProgramTap tap;
    uint64_t set = 0;
    double setAt = 0;
    {
        std::lock_guard g(tapLock_);
        tap = programTap_;
        set = programTapSet_;
        setAt = programTapSetAt_;
    }
    if (!tap) return;
    if (set != programTapTimed_) {
        programTapTimed_ = set;
        programTapTimes_.restart(setAt);
    }
    tap(buffer, programTapTimes_.time(programComposed_, programMadeFrom_, now, newerComing));
}

ImageRef CameraPipeline::programImageLocked() {
    if (!programImage_ && programBuffer_) programImage_ = Compositor::image(programBuffer_);
    return programImage_;
}

PixelBufferRef CameraPipeline::cardLocked() {
    if (!card_) {
        // A compositor of its own: this runs on the reader's queue too.
        Compositor compositor;
        card_ = compositor.makeCard(programCanvas);
        cardImage_ = card_ ? Compositor::image(card_) : nullptr;
    }
    return card_;
}

bool CameraPipeline::sceneSends(const VantryScene& scene, double now) const {
    {
        std::lock_guard g(newestLock_);
        for (const auto& id : scene.cameras) {
            auto it = newestByDevice_.find(id);
            if (it != newestByDevice_.end() && now - it->second.at < VantryTiming::staleAfter) return true;
        }
    }
    std::lock_guard g(localLock_);
    return localNewest_ && contains(scene.cameras, localNewest_->device) &&
           now - localNewest_->at < VantryTiming::staleAfter;
}

bool CameraPipeline::singleSends(double now) const {
    if (localShownAlone()) {
        std::lock_guard g(localLock_);
        return localNewest_ && now - localNewest_->at < HostTiming::heldFrameMax;
    }
    // The camera the landscape camera shows, or with none chosen any phone's.
    const auto device = singleSourceDevice(scene(), seatedDevices());
    std::lock_guard g(newestLock_);
    for (const auto& [id, picture] : newestByDevice_) {
        if ((!device || id == *device) && now - picture.at < HostTiming::heldFrameMax) return true;
    }
    return false;
}

ImageRef CameraPipeline::program() {
    if (!isStarted()) return nullptr;
    const double now = clock_();
    if (!vantryActive()) {
        const bool sends = singleSends(now);
        std::lock_guard g(programLock_);
        if (sends) {
            card_.reset();
            cardImage_.reset();
            return nullptr;
        }
        cardLocked();
        return cardImage_;
    }
    const bool sinks = landscape_->counters().sinkRunning || portrait_->counters().sinkRunning;
    const bool keep = keepComposing();
    std::lock_guard g(programLock_);
    if (!sinks && !keep && !(programReadAt_ && now - *programReadAt_ < programReadKeeps)) {
        programBuffer_.reset();
        programImage_.reset();
        card_.reset();
        cardImage_.reset();
    }
    programReadAt_ = now;
    return programImageLocked();
}

// MARK: taps

CameraPipeline::FrameTap CameraPipeline::frameTap() const {
    std::lock_guard g(tapLock_);
    return frameTap_;
}
void CameraPipeline::setFrameTap(FrameTap tap) {
    std::lock_guard g(tapLock_);
    frameTap_ = std::move(tap);
}
CameraPipeline::ProgramTap CameraPipeline::programTap() const {
    std::lock_guard g(tapLock_);
    return programTap_;
}
void CameraPipeline::setProgramTap(ProgramTap tap) {
    const double now = clock_();
    std::lock_guard g(tapLock_);
    programTap_ = std::move(tap);
    ++programTapSet_;
    programTapSetAt_ = now;
}
CameraPipeline::LocalFrameTap CameraPipeline::localFrameTap() const {
    std::lock_guard g(tapLock_);
    return localTap_;
}
void CameraPipeline::setLocalFrameTap(LocalFrameTap tap) {
    std::lock_guard g(tapLock_);
    localTap_ = std::move(tap);
}
bool CameraPipeline::keepComposing() const {
    std::lock_guard g(tapLock_);
    return keepComposing_;
}
void CameraPipeline::setKeepComposing(bool on) {
    std::lock_guard g(tapLock_);
    keepComposing_ = on;
}
bool CameraPipeline::fullSize() const {
    std::lock_guard g(tapLock_);
    return fullSize_;
}
void CameraPipeline::setFullSize(bool on) {
    std::lock_guard g(tapLock_);
    fullSize_ = on;
}

ReplyHeaders CameraPipeline::replyHeaders(const std::string& device) const {
    const auto state = sceneState();
    if (state.scene.cameras.size() < 2) return {};
    const bool full = fullSize();
    std::set<std::string> seated;
    if (full) {
        for (auto& id : seatedDevices()) seated.insert(id);
    }
    auto pairs = VantryHints::replyHeaders(device, state.tiles, full, seated);
    return ReplyHeaders(pairs.begin(), pairs.end());
}

}  // namespace mirola
