/*
 * Turns pictures and sound blocks into a chain of part files, one open at a time. The public
 * append calls run on the caller's thread, note the arrival time and pass the work to a serial
 * queue. There a sound block opens a part once both formats are known, and each item is offered to
 * the open sink. The outcome goes to note(), which watches for stalls, while failed, stalled or
 * reformatted parts are moved aside and the next sound block starts another. finish() then waits
 * for the outstanding sinks, cuts broken parts back and answers with the paths in order. Counters
 * and flags read from other threads sit behind stateLock_.
 */
#include "CameraCore/Takes/TakeWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "CameraCore/Takes/TakeRepair.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/MediaWriter/FFmpegMediaWriter.h"

namespace mirola {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "3.0", "30.0", "2.5": a decimal number that always shows its point.
std::string decimal(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, ec == std::errc() ? end : text);
    // The shortest form of 3.0 is "3", so ".0" is added. An "e" marks an exponent and an "n" marks
    // inf or nan, none of which may get a suffix.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

std::string describe(const std::optional<MediaError>& error) {
    return error ? error->describe() : std::string("unknown error");
}

// Looks at the name itself without following links, so a dangling symlink counts as taken. So does
// a name whose status can't be read: only a definite "not found" answers false.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

// Checks the extension, then the name, then the folder, and answers with the first error. The
// extension is compared in lower case, so "take.MOV" passes.
TakeWriter::Made TakeWriter::make(Config config) {
    const fs::path first(config.firstPart);
    std::string ext = first.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    ext = lower(ext);
    if (ext != "mp4" && ext != "mov") return {nullptr, MakeError::unsupportedScheme, config.firstPart};
    if (somethingAt(first)) return {nullptr, MakeError::fileExists, config.firstPart};
    fs::path folder = first.parent_path();
    // A bare "take.mp4" has an empty parent path, which access() would reject, so the current
    // folder stands in for it.
    if (folder.empty()) folder = ".";
    // Creating an entry in a folder takes both write and search permission on it. A folder that
    // doesn't exist fails here too and is reported as noPermission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return {nullptr, MakeError::noPermission, config.firstPart};
    // Copied first because the braced list below is evaluated left to right: by its third element
    // config has been moved from.
    std::string path = config.firstPart;
    return {std::make_shared<TakeWriter>(Pass{}, std::move(config)), std::nullopt, path};
}

// config_ is declared first in the class and so is initialized first; the other members read their
// defaults from it, not from the moved parameter.
TakeWriter::TakeWriter(Pass, Config config)
    : config_(std::move(config)),
      queue_(config_.queue ? config_.queue : SerialQueue::create("ex.mirola.take")),
      clock_(config_.clock ? config_.clock : clocks::camera()),
      factory_(config_.factory ? config_.factory : ffmpegWriterFactory()) {}

// Reached with a part still open only when the take was never finished, since finish() holds a
// strong reference until its work is over.
TakeWriter::~TakeWriter() {
    if (open_) open_->sink->cancel();
}

// MARK: - Names and keys

std::string TakeWriter::partPath(const std::string& firstPart, int number) {
    // The first part keeps its plain name; "/x/take.mp4" with number 3 gives "/x/take part 3.mp4".
    if (number <= 1) return firstPart;
    const fs::path first(firstPart);
    const std::string name = first.stem().string() + " part " + std::to_string(number) + first.extension().string();
    return (first.parent_path() / name).string();
}

// canonical() needs an existing path, so the missing tail is set aside, the nearest existing
// ancestor is resolved, and the tail is put back. If /a/link points to /b and new.mp4 doesn't
// exist yet, "/a/link/new.mp4" becomes "/b/new.mp4".
std::string TakeWriter::key(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec) p = fs::path(path).lexically_normal();
    // "/a/b/" ends in an empty file name; dropping it makes the key equal to that of "/a/b".
    if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
    std::vector<fs::path> missing;
    while (p != p.root_path() && !p.empty() && !fs::exists(p, ec)) {
        missing.push_back(p.filename());
        p = p.parent_path();
    }
    fs::path resolved = fs::canonical(p.empty() ? fs::path("/") : p, ec);
    if (ec) resolved = p;
    // The names were gathered deepest first, so they are put back in reverse.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    return resolved.string();
}

bool TakeWriter::isOutOfRoom(const std::optional<MediaError>& error) { return error && error->outOfRoom(); }

// MARK: - State read from any thread

int TakeWriter::failures() const {
    std::lock_guard lock(stateLock_);
    return failures_;
}
bool TakeWriter::outOfRoom() const {
    std::lock_guard lock(stateLock_);
    return outOfRoom_;
}
bool TakeWriter::finishTimedOut() const {
    std::lock_guard lock(stateLock_);
    return finishTimedOut_;
}
TakeWriter::Pictures TakeWriter::pictures() const {
    std::lock_guard lock(stateLock_);
    // Both counters are read under one lock, so the dropped count can't mix an old total with a
    // new one.
    return {picturesKept_, picturesOffered_ - picturesKept_};
}
bool TakeWriter::partHeld() const {
    std::lock_guard lock(stateLock_);
    return partHeld_;
}
void TakeWriter::setOutOfRoom(bool value) {
    std::lock_guard lock(stateLock_);
    outOfRoom_ = value;
}

// MARK: - Appends

void TakeWriter::appendVideo(VideoFrame frame, double time) {
    if (config_.video != TakeVideo::encode) return;
    // Read before queueing, so that time spent waiting on a busy queue isn't taken for a pause in
    // the input.
    const double arrival = now();
    // Queued work holds only a weak reference: it doesn't keep an abandoned writer alive and does
    // nothing once the writer is gone.
    queue_->async([weak = weak_from_this(), frame = std::move(frame), time, arrival] {
        if (auto self = weak.lock()) self->onVideo(frame, time, arrival);
    });
}

void TakeWriter::appendSound(SoundBlock block, double time) {
    const double arrival = now();
    queue_->async([weak = weak_from_this(), block = std::move(block), time, arrival] {
        if (auto self = weak.lock()) self->onSound(block, time, arrival);
    });
}

void TakeWriter::appendAccessUnit(std::shared_ptr<const Bytes> accessUnit, bool keyframe, double time) {
    if (config_.video != TakeVideo::passthrough || !accessUnit) return;
    const double arrival = now();
    queue_->async([weak = weak_from_this(), accessUnit = std::move(accessUnit), keyframe, time, arrival] {
        if (auto self = weak.lock()) self->onAccessUnit(*accessUnit, keyframe, time, arrival);
    });
}

// Moves the stall clock forward after a gap of at least gapAfter. With the last arrival and the
// last write both at 10.0 and the next input at 14.0, note() measures from 14.0; otherwise one
// refusal would look like a 4 s stall and give up the part.
void TakeWriter::arrived(double arrival) {
    // A pause in the input is not a stall.
    if (lastArrival_ && arrival - *lastArrival_ >= gapAfter && lastTaken_) lastTaken_ = arrival;
    lastArrival_ = arrival;
}

// Must follow each change of open_, and come before a sink taken out of it is destroyed. Taking
// the lock also waits out a picturesWanted() call that is still using the old pointer.
void TakeWriter::showOpenSink() {
    std::lock_guard lock(stateLock_);
    openSink_ = open_ ? open_->sink.get() : nullptr;
}

bool TakeWriter::picturesWanted() const {
    std::lock_guard lock(stateLock_);
    return !openSink_ || openSink_->readyForVideo();
}

// Sink failures are found by asking, so callers run this before relying on open_ and must test
// open_ again afterwards. The part is moved out and hidden from other threads before partFailed()
// takes ownership.
void TakeWriter::checkOpenFailed() {
    if (open_ && open_->sink->status() == MediaWriterStatus::failed) {
        PartWriter part = std::move(*open_);
        open_.reset();
        showOpenSink();
        partFailed(std::move(part), false);
    }
}

void TakeWriter::offered() {
    std::lock_guard lock(stateLock_);
    ++picturesOffered_;
}

void TakeWriter::onVideo(const VideoFrame& frame, double time, double arrival) {
    if (finished_) return;
    // Counted before the checks below, so a malformed or late picture shows up as dropped.
    offered();
    if (!frame.planes[0] || frame.width <= 0 || frame.height <= 0) return;
    arrived(arrival);
    const PictureFormat format{frame.width, frame.height, frame.layout, std::nullopt};
    if (!videoFormat_) videoFormat_ = format;
    // Times must rise strictly, measured against the newest held picture or, with none held, the
    // last one written.
    const std::optional<double> reference = held_.empty() ? lastVideo_ : std::optional(held_.back().time);
    if (reference && time <= *reference) return;
    Picture picture{frame, {}, time};
    // An encoder is set up for one size, so a new size ends the part. The failure check comes
    // first so that a dead sink goes through partFailed() and isn't finished like a healthy one.
    // This picture is then held as the first of the next part, which waits for sound.
    if (format.width != videoFormat_->width || format.height != videoFormat_->height) {
        checkOpenFailed();
        if (open_) closePart();
        videoFormat_ = format;
        held_ = {std::move(picture)};
        return;
    }
    if (!open_ && !held_.empty()) {
        // With the first held picture at 10.0, one at 12.5 is still held; one at 12.6 clears them
        // all, and later pictures are dropped until sound opens a part.
        if (time - held_.front().time <= holdAtMost && held_.size() < holdAtMostUnits) {
            held_.push_back(std::move(picture));
            return;
        }
        held_.clear();
    }
    bool took = false;
    if (inputs(time, false)) {
        took = appendPicture(picture);
        if (took) lastVideo_ = time;
    }
    note(took);
}

void TakeWriter::onSound(const SoundBlock& block, double time, double arrival) {
    if (finished_) return;
    if (block.frames() == 0 || block.sampleRate <= 0) return;
    arrived(arrival);
    if (!audioFormat_) audioFormat_ = SoundFormat{block.sampleRate, block.channels};
    if (lastAudio_ && time <= *lastAudio_) return;
    // In pass-through, sound that comes before the first usable key picture can't start a part.
    // Returning before note() keeps that wait from being reported as a stall.
    if (config_.video == TakeVideo::passthrough && !open_ && !videoFormat_) return;
    bool took = false;
    if (inputs(time, true)) {
        took = appendBlock(block, time);
        if (took) lastAudio_ = time;
    }
    note(took);
}

void TakeWriter::onAccessUnit(const Bytes& accessUnit, bool keyframe, double time, double arrival) {
    if (finished_) return;
    offered();
    arrived(arrival);
    checkOpenFailed();
    auto units = H264Units::split(accessUnit);
    // Later pictures are coded against earlier ones, so once one is lost nothing after it can be
    // used until the next key picture.
    auto dropHeld = [this] {
        held_.clear();
        needsKeyframe_ = true;
    };
    // A part's parameter sets are fixed when it starts, so changed sets need a new part. Sets
    // repeated unchanged with a key picture leave the open part alone.
    if (keyframe && !units.parameterSets.empty() && units.parameterSets != parameterSets_) {
        auto format = H264Units::format(units.parameterSets);
        if (!format) return dropHeld();
        if (open_) closePart();
        parameterSets_ = std::move(units.parameterSets);
        // The layout is only a filler here: partSettings() reads it in encode mode alone.
        videoFormat_ = PictureFormat{format->width, format->height, PictureLayout::bgra, std::move(*format)};
        held_.clear();
    }
    const std::optional<double> reference = held_.empty() ? lastVideo_ : std::optional(held_.back().time);
    if (!videoFormat_ || units.picture.empty() || (reference && time <= *reference)) return dropHeld();
    auto sample = H264Units::sample(units.picture, keyframe);
    if (!sample) return dropHeld();
    Picture picture{{}, std::move(*sample), time};
    // Each key picture restarts the held run, so what waits for a part begins with a key picture
    // and is as short as it can be.
    if (keyframe && !open_) {
        held_ = {std::move(picture)};
        return;
    }
    if (!keyframe) {
        if (!open_) {
            if (!held_.empty() && time - held_.front().time <= holdAtMost && held_.size() < holdAtMostUnits)
                held_.push_back(std::move(picture));
            else
                held_.clear();
            return;
        }
        // Skipped without note(): waiting for a key picture isn't a refusal by the sink.
        if (needsKeyframe_) return;
    }
    const bool took = appendPicture(picture);
    if (took) {
        lastVideo_ = time;
        needsKeyframe_ = false;
    } else {
        // A refused picture breaks the chain for those after it, even when it is a key picture
        // itself.
        needsKeyframe_ = true;
    }
    note(took);
}

// MARK: - Parts

bool TakeWriter::inputs(double at, bool startingOnSound) {
    if (open_) {
        checkOpenFailed();
        if (open_) return true;
    }
    // Only sound starts a part, and both formats must be known because partSettings() dereferences
    // them.
    if (!startingOnSound || !videoFormat_ || !audioFormat_) return false;
    // After a failure at 20.0, a block at 20.5 is turned away and one at 21.0 tries again.
    if (failedAt_ && now() - *failedAt_ < retryAfter) return false;
    // appendPicture() refuses pictures from before the part's start, so the start reaches back to
    // the first held one: sound at 12.0 with pictures held from 11.5 starts the part at 11.5.
    const double start = held_.empty() ? at : std::min(at, held_.front().time);
    startPart(start);
    if (open_ && !held_.empty()) {
        auto waiting = std::move(held_);
        held_.clear();
        for (const auto& picture : waiting) {
            // The rest of the held run is let go, as it may depend on the refused picture. It was
            // already counted as offered and so ends up as dropped.
            if (!appendPicture(picture)) {
                needsKeyframe_ = true;
                break;
            }
            lastVideo_ = picture.time;
            needsKeyframe_ = false;
            if (!open_) break;
        }
    }
    return open_.has_value();
}

bool TakeWriter::appendPicture(const Picture& picture) {
    // The sink would drop a picture from before its start without a word.
    if (!open_ || picture.time < partStart_ || !open_->sink->readyForVideo()) return false;
    const bool ok = config_.video == TakeVideo::encode ? open_->sink->appendVideo(picture.frame, picture.time)
                                                       : open_->sink->appendPicture(picture.encoded, picture.time);
    if (ok) {
        ++partTook_;
        // Kept per path so that deliverable() can take these pictures back if the part is cut or
        // left out.
        ++partPictures_[open_->path];
        std::lock_guard lock(stateLock_);
        ++picturesKept_;
        return true;
    }
    checkOpenFailed();
    return false;
}

bool TakeWriter::appendBlock(const SoundBlock& block, double time) {
    if (!open_ || !open_->sink->readyForSound()) return false;
    if (open_->sink->appendSound(block, time)) {
        // Sound counts as content too, so a part holding only sound isn't removed as empty.
        ++partTook_;
        return true;
    }
    checkOpenFailed();
    return false;
}

MediaWriterSettings TakeWriter::partSettings() const {
    MediaWriterSettings s;
    std::string ext = fs::path(config_.firstPart).extension().string();
    s.container = lower(ext) == ".mov" ? MediaContainer::mov : MediaContainer::mp4;
    s.fragmentSeconds = config_.settings.fragmentSeconds;
    s.metadata = config_.metadata;
    if (config_.video == TakeVideo::encode) {
        s.encode = config_.settings.videoSettings(videoFormat_->width, videoFormat_->height, videoFormat_->layout);
    } else if (videoFormat_->h264) {
        s.passthrough = VideoPassthroughFormat{videoFormat_->h264->avcC, videoFormat_->width, videoFormat_->height};
    }
    s.sound = config_.settings.audioSettings(audioFormat_->sampleRate, audioFormat_->channels);
    return s;
}

bool TakeWriter::removePart(const std::string& path) {
    // Removing a file that was never created is no error, so it doesn't use up a number.
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        // The name stays taken: the next part takes the number after it.
        ++skipped_;
        return false;
    }
    return true;
}

void TakeWriter::startPart(double at) {
    // Writers given up on a hung disk may still hold their threads.
    std::erase_if(retired_, [this](const PartWriter& p) {
        if (!p.sink->closed()) return false;
        abandoned_.erase(p.sink.get());
        return true;
    });
    // Only writers given up after a stall count towards the limit; those that failed by themselves
    // do not. Setting failedAt_ below spaces out the next look.
    const size_t alive = size_t(std::count_if(retired_.begin(), retired_.end(), [this](const PartWriter& p) {
        return abandoned_.count(p.sink.get()) && !p.sink->closed();
    }));
    if (alive >= maxAbandonedAlive) {
        failedAt_ = now();
        return;
    }
    // Two listed parts and one skipped number give part 4. Empty parts leave parts_, so their
    // number is used again if their file could be removed.
    const std::string path = partPath(config_.firstPart, int(parts_.size()) + 1 + skipped_);
    auto made = factory_(path, partSettings());
    if (!made.writer) {
        if (isOutOfRoom(made.error)) setOutOfRoom(true);
        // The name is taken, so the next attempt moves on to the following number.
        if (made.error && made.error->domain == MediaError::Domain::posix && made.error->code == EEXIST) ++skipped_;
        failedAt_ = now();
        return;
    }
    if (!made.writer->startWriting(at)) {
        const auto error = made.writer->error();
        log::error("Mirola take: a part could not start: " + describe(error));
        if (isOutOfRoom(error)) setOutOfRoom(true);
        made.writer->cancel();
        removePart(path);
        failedAt_ = now();
        return;
    }
    setOutOfRoom(false);
    // partStartedAt_ is clock time, for judging how soon a part failed; partStart_ is media time,
    // for refusing earlier pictures.
    partStartedAt_ = now();
    partStart_ = at;
    partTook_ = 0;
    needsKeyframe_ = true;
    failedAt_.reset();
    open_ = PartWriter{std::move(made.writer), path};
    showOpenSink();
    parts_.push_back(path);
}

// Takes ownership of a part already removed from open_. A failed part that took nothing is deleted
// and forgotten; any other is marked broken, for cutting at delivery, and its sink is kept in
// retired_ because its thread may still have the file open.
void TakeWriter::partFailed(PartWriter part, bool abandonedAfterStall) {
    const auto error = part.sink->error();
    // Said only where it is so: a finished file ends with this part, and a
    // full disk stops the take rather than opening part after part on it.
    const bool goesOn = !finished_ && !isOutOfRoom(error);
    log::error("Mirola take: part " + std::to_string(parts_.size()) + " stopped (" +
               (abandonedAfterStall && !error ? std::string("nothing written for ") + decimal(stallAfter) + " s"
                                              : describe(error)) +
               (goesOn ? "); the take goes on in a new part" : ")"));
    const std::string k = key(part.path);
    if (partTook_ == 0 && !abandonedAfterStall) {
        part.sink->cancel();
        removePart(part.path);
        std::erase_if(parts_, [&](const std::string& p) { return key(p) == k; });
    } else {
        broken_.insert(k);
        if (abandonedAfterStall) abandoned_.insert(part.sink.get());
        retired_.push_back(std::move(part));
    }
    // A part that failed quickly or empty makes the next one wait: started at 50.0 and failed at
    // 50.4, it holds off new parts until 51.4. A part that ran longer may be followed at once.
    if (now() - partStartedAt_ < retryAfter || partTook_ == 0)
        failedAt_ = now();
    else
        failedAt_.reset();
    std::lock_guard lock(stateLock_);
    ++failures_;
    // Set directly because setOutOfRoom() would lock stateLock_ a second time, and std::mutex
    // isn't recursive.
    if (isOutOfRoom(error)) outOfRoom_ = true;
}

// Needs an open part. Finishing runs in the background with its own signal, so the next part can
// start meanwhile; finishClosing() collects the result. A part that took nothing is cancelled and
// deleted instead.
void TakeWriter::closePart() {
    log::info("Mirola take: part " + std::to_string(parts_.size()) +
              " ends for a new picture format; the take goes on in a new part");
    PartWriter part = std::move(*open_);
    open_.reset();
    showOpenSink();
    if (partTook_ > 0) {
        auto signal = std::make_shared<FinishSignal>();
        part.sink->finish([signal] { signal->fire(); });
        closing_.push_back(Closing{std::move(part), signal});
    } else {
        part.sink->cancel();
        removePart(part.path);
        const std::string k = key(part.path);
        std::erase_if(parts_, [&](const std::string& p) { return key(p) == k; });
    }
}

void TakeWriter::closedPartFailed(const PartWriter& part) {
    log::error("Mirola take: a part ended for a new format failed to finish (" + describe(part.sink->error()) + ")");
    // Marked broken so that deliverable() cuts it back to its whole fragments.
    broken_.insert(key(part.path));
    std::lock_guard lock(stateLock_);
    ++failures_;
}

void TakeWriter::note(bool took) {
    const double t = now();
    if (took) {
        lastTaken_ = t;
        if (stalled_) {
            stalled_ = false;
            log::info("Mirola take: writing goes on");
            if (config_.onWritingChange) config_.onWritingChange(true);
        }
        return;
    }
    // The first refusal, with nothing ever taken, only starts the clock.
    if (!lastTaken_) {
        lastTaken_ = t;
        return;
    }
    // With the last write at 10.0, a refusal at 12.9 does nothing and one at 13.0 reports the
    // stall and gives up the open part.
    if (t - *lastTaken_ < stallAfter) return;
    if (!stalled_) {
        stalled_ = true;
        log::error("Mirola take: nothing written for " + decimal(stallAfter) + " s");
        if (config_.onWritingChange) config_.onWritingChange(false);
    }
    if (open_) {
        // Given up: cancelled so that its thread lets go of the file before
        // delivery cuts it back.
        PartWriter part = std::move(*open_);
        open_.reset();
        showOpenSink();
        part.sink->cancel();
        partFailed(std::move(part), true);
    }
    // Restarts the clock, so a following part gets its own 3 s. stalled_ stays set, so the change
    // is reported once until something is written again.
    lastTaken_ = t;
}

// MARK: - Finishing

void TakeWriter::finish(Done done) {
    const double start = now();
    // Holds a strong reference, unlike the appends, so the writer lives until done has been
    // called.
    queue_->async([self = shared_from_this(), start, done = std::move(done)]() mutable {
        // Set on the queue, so appends queued before finish() are still written and those after it
        // are ignored.
        self->finished_ = true;
        if (self->open_) {
            {
                std::lock_guard lock(self->stateLock_);
                self->openSink_ = nullptr;
            }
            const auto status = self->open_->sink->status();
            if (status == MediaWriterStatus::failed) {
                self->checkOpenFailed();
            } else if (status == MediaWriterStatus::writing) {
                self->finishing_ = std::move(*self->open_);
            }
            self->open_.reset();
        }
        // Keys of parts that didn't finish in time; shared because it travels through the chain of
        // callbacks.
        auto late = std::make_shared<std::set<std::string>>();
        if (!self->finishing_) return self->finishClosing(0, start, late, std::move(done));
        auto signal = self->lastFinished_;
        self->finishing_->sink->finish([signal] { signal->fire(); });
        signal->wait(self->queue_, self->config_.finishTimeout,
                     [self, start, late, done = std::move(done)](bool fired) mutable {
                         PartWriter part = std::move(*self->finishing_);
                         self->finishing_.reset();
                         if (fired) {
                             if (part.sink->status() != MediaWriterStatus::completed)
                                 self->partFailed(std::move(part), false);
                         } else {
                             log::error("Mirola take: its last part didn't finish within " +
                                        decimal(self->config_.finishTimeout) + " s; it goes once it does");
                             {
                                 std::lock_guard lock(self->stateLock_);
                                 self->finishTimedOut_ = true;
                             }
                             late->insert(key(part.path));
                             // Dropping the sink lets its finish run on by itself.
                         }
                         self->finishClosing(0, start, late, std::move(done));
                     });
    });
}

void TakeWriter::finishClosing(size_t index, double start, Late late, Done done) {
    if (index >= closing_.size()) return deliverable(late, now() + closeWait, std::move(done));
    // The closed parts share what is left of one timeout counted from finish(): with 30 s allowed
    // and 12 s gone, this one gets 18 s. Once it is used up the wait is zero, not negative.
    const double left = std::max(0.0, config_.finishTimeout - (now() - start));
    auto signal = closing_[index].signal;
    signal->wait(queue_, left, [self = shared_from_this(), index, start, late, done = std::move(done)](bool fired) mutable {
        const PartWriter& part = self->closing_[index].part;
        if (fired) {
            if (part.sink->status() != MediaWriterStatus::completed) self->closedPartFailed(part);
        } else {
            log::error("Mirola take: a part ended for a new format didn't finish in time; it goes once it does");
            {
                std::lock_guard lock(self->stateLock_);
                self->finishTimedOut_ = true;
            }
            late->insert(key(part.path));
        }
        // Goes on to the next part only after this one is settled, so the parts are waited for one
        // at a time.
        self->finishClosing(index + 1, start, late, std::move(done));
    });
}

void TakeWriter::deliverable(Late late, double waitUntil, Done done) {
    // A broken part is cut only once no writer thread can still write to it.
    std::set<std::string> busy;
    for (const auto& p : retired_)
        if (!p.sink->closed()) busy.insert(key(p.path));
    // Looks again every 0.05 s without blocking the queue, until the retired writers have closed
    // or the deadline passes.
    if (!busy.empty() && now() < waitUntil) {
        queue_->asyncAfter(0.05, [self = shared_from_this(), late, waitUntil, done = std::move(done)]() mutable {
            self->deliverable(late, waitUntil, std::move(done));
        });
        return;
    }
    if (!busy.empty()) {
        std::lock_guard lock(stateLock_);
        partHeld_ = true;
    }
    const auto parts = parts_;
    const auto broken = broken_;
    retired_.clear();
    abandoned_.clear();
    closing_.clear();
    std::vector<std::string> out;
    int64_t leftOut = 0;
    for (const auto& part : parts) {
        const std::string k = key(part);
        const int64_t taken = partPictures_[part];
        bool kept = !late->count(k);
        if (kept && broken.count(k)) {
            // busy: the sweep of a later run deals with it
            const auto cut = busy.count(k) ? TakeRepair::CutResult{} : TakeRepair::cutToClosedFragments(part);
            // Of 100 pictures taken, a cut that leaves 90 in the file moves 10 to the dropped.
            kept = cut.kept;
            // What the torn last fragment held, and what never reached the
            // file, is not kept.
            if (kept && cut.pictures) leftOut += std::max<int64_t>(0, taken - *cut.pictures);
        }
        if (kept)
            out.push_back(part);
        else
            leftOut += taken;
    }
    {
        // picturesOffered_ stays as it is, so lowering the kept count raises the dropped one by
        // the same amount.
        std::lock_guard lock(stateLock_);
        picturesKept_ -= leftOut;
    }
    // Called after the lock is released, so the callback may read the counters. The list is empty
    // when no part could be kept.
    done(std::move(out));
}

}  // namespace mirola
