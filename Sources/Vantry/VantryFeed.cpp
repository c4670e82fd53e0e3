/*
 * Polls the picture source from a timer on the feed's queue and hands changes to the two observed
 * picture objects on the main queue. A tick looks at the program picture first, and on one tick in
 * three also refreshes the thumbnails of the watched devices. The decoded pictures, tick count and
 * watch list belong to the feed queue, so main-thread calls reach them by posting work there. The
 * generation number ties the two sides together: start and stop raise it, and both ticks and their
 * results are dropped once it no longer matches.
 */
#include "Sources/Vantry/VantryFeed.h"

#include "CameraCore/Vantry/ComputerCamera.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Sources/Vantry/Thumbnails.h"

namespace mirola {

// The three readers share ownership of the pipeline, so it lives at least as long as the source
// does. The clock stays empty and create() fills it in.
VantryFeed::Source VantryFeed::Source::of(std::shared_ptr<CameraPipeline> pipeline) {
    Source s;
    s.program = [pipeline] { return pipeline->program(); };
    s.newestFrames = [pipeline] { return pipeline->newestFrames(); };
    s.newestLocal = [pipeline] { return pipeline->newestLocal(); };
    return s;
}

std::shared_ptr<VantryFeed> VantryFeed::create(std::shared_ptr<VantryProgramPicture> program,
                                               std::shared_ptr<VantryTilePictures> tiles, std::shared_ptr<Queue> main,
                                               Source source, std::shared_ptr<Queue> queue) {
    if (!queue) queue = SerialQueue::create(queueLabel);
    if (!source.clock) source.clock = clocks::camera();
    return std::make_shared<VantryFeed>(Pass{}, std::move(program), std::move(tiles), std::move(main), std::move(source),
                                        std::move(queue));
}

VantryFeed::VantryFeed(Pass, std::shared_ptr<VantryProgramPicture> program, std::shared_ptr<VantryTilePictures> tiles,
                       std::shared_ptr<Queue> main, Source source, std::shared_ptr<Queue> queue)
    : program_(std::move(program)), tiles_(std::move(tiles)), main_(std::move(main)), source_(std::move(source)),
      queue_(std::move(queue)) {}

VantryFeed::~VantryFeed() {
    if (timer_) timer_->cancel();
}

void VantryFeed::start() {
    if (timer_) return;
    const uint64_t generation = ++generation_;
    std::weak_ptr<VantryFeed> weak = weak_from_this();
    // The feed owns the timer, so a strong pointer in its handler would keep the feed alive for
    // good.
    timer_ = queue_->makeTimer([weak, generation] {
        if (auto self = weak.lock()) self->tick(generation);
    });
    timer_->schedule(0, tickInterval);
}

// The generation is raised before anything is cleared, so results already waiting on the main
// queue are refused. The feed's own state is reset on its queue, behind a tick that may still be
// running. The watch list and box sizes survive, and a later start() uses them again.
void VantryFeed::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
    ++generation_;
    std::weak_ptr<VantryFeed> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Back to 0 so that the first tick after a restart counts as 1 and fetches thumbnails at
        // once.
        self->ticks_ = 0;
        self->shownProgram_.reset();
        self->shownProgramBox_ = {};
        self->shownTileBox_ = {};
        self->decoded_.clear();
    });
    program_->setImage(nullptr);
    tiles_->setImages({});
}

// The fallback changes at once, while the ids reach the feed queue later and count from the next
// thumbnail tick.
void VantryFeed::watch(std::vector<std::string> ids, std::optional<std::string> fallback) {
    tiles_->setFallback(std::move(fallback));
    std::weak_ptr<VantryFeed> weak = weak_from_this();
    queue_->async([weak, ids = std::move(ids)]() mutable {
        if (auto self = weak.lock()) self->watched_ = std::move(ids);
    });
}

void VantryFeed::publish(uint64_t generation, std::function<void(VantryFeed&)> apply) {
    std::weak_ptr<VantryFeed> weak = weak_from_this();
    // A tick that raced with stop() leaves nothing behind.
    main_->async([weak, generation, apply = std::move(apply)] {
        // start and stop run on this same thread, so the generation cannot change between this
        // check and the call to apply.
        auto self = weak.lock();
        if (self && self->timer_ && self->generation_.load() == generation) apply(*self);
    });
}

void VantryFeed::tick(uint64_t generation) {
    if (generation != generation_.load()) return;
    ImageRef program = source_.program ? source_.program() : nullptr;
    const PictureBox programBox = unpack(programBox_.load());
    // Pictures are compared by pointer, so an unchanged program costs no scaling. A new box size
    // alone is enough to scale the same picture again.
    if (program != shownProgram_ || programBox != shownProgramBox_) {
        shownProgram_ = program;
        shownProgramBox_ = programBox;
        ImageRef shown = program && programBox.known()
                             ? Thumbnails::fitted(*program, programBox.width, programBox.height)
                             : nullptr;
        publish(generation, [program, shown, programBox](VantryFeed& f) { f.program_->setImage(program, shown, programBox); });
    }
    ticks_++;
    // True work happens on ticks 1, 4, 7 and so on: 30 ticks a second give 10 thumbnail rounds.
    if (ticks_ % thumbnailEvery != 1) return;

    const double now = source_.clock();
    const PictureBox tileBox = unpack(tileBox_.load());
    auto cover = [&tileBox](const ImageRef& image) {
        return image && tileBox.known() ? Thumbnails::covering(*image, tileBox.width, tileBox.height) : nullptr;
    };
    bool changed = false;
    // A resized tile only needs new crops; the decoded pictures are reused.
    if (tileBox != shownTileBox_) {
        shownTileBox_ = tileBox;
        for (auto& [id, d] : decoded_) d.shown = cover(d.image);
        changed = true;
    }
    auto frames = source_.newestFrames ? source_.newestFrames() : std::map<std::string, CameraPipeline::NewestPicture>{};
    for (auto it = decoded_.begin(); it != decoded_.end();) {
        if (std::find(watched_.begin(), watched_.end(), it->first) == watched_.end()) {
            it = decoded_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // Erasing an id that was not there leaves `changed` alone, so a device that stays silent does
    // not cause a publish each round.
    auto forget = [&](const std::string& id) { changed |= decoded_.erase(id) > 0; };
    auto keep = [&](const std::string& id, double at, ImageRef image) {
        // Must come before the move below, which empties `image`.
        ImageRef shown = cover(image);
        decoded_[id] = {at, std::move(image), std::move(shown)};
        changed = true;
    };
    for (const auto& id : watched_) {
        if (id == ComputerCamera::id) {
            auto local = source_.newestLocal ? source_.newestLocal() : std::nullopt;
            // A picture exactly staleAfter (2 seconds) old already counts as stale, and the tile
            // loses it.
            if (!local || !local->buffer || now - local->at >= staleAfter) {
                forget(id);
                continue;
            }
            // The same time stamp means this frame was converted in an earlier round.
            if (auto d = decoded_.find(id); d != decoded_.end() && d->second.at == local->at) continue;
            if (auto image = Thumbnails::fromBuffer(*local->buffer)) keep(id, local->at, std::move(image));
            continue;
        }
        auto f = frames.find(id);
        if (f == frames.end() || now - f->second.at >= staleAfter) {
            forget(id);
            continue;
        }
        if (auto d = decoded_.find(id); d != decoded_.end() && d->second.at == f->second.at) continue;
        const auto& body = f->second.jpg;
        if (!body) continue;
        // A frame that fails to decode leaves the tile's previous picture in place and does not
        // record its time, so the same frame is tried again next round.
        if (auto image = Thumbnails::fromJPEG(std::span<const uint8_t>(body->data(), body->size())))
            keep(id, f->second.at, std::move(image));
    }
    if (!changed) return;
    std::map<std::string, ImageRef> images, shown;
    for (const auto& [id, d] : decoded_) {
        images[id] = d.image;
        // `shown` may hold fewer ids than `images`: a picture without a scaled version is left
        // out.
        if (d.shown) shown[id] = d.shown;
    }
    publish(generation, [images = std::move(images), shown = std::move(shown), tileBox](VantryFeed& f) mutable {
        f.tiles_->setImages(std::move(images), std::move(shown), tileBox);
    });
}

}  // namespace mirola
