/*
 * Takes pictures and sound stamped on the camera clock, moves them to the host clock and hands
 * them to one writer for the program and one per camera copy. Program pictures and all sound pass
 * through queue_, while camera pictures are converted on the queue their copy holds. The sound
 * timeline and its seams belong to queue_ and need no lock; seating, counters and stop state are
 * shared between threads under lock_. A camera's pictures are ignored until seat has registered
 * its copy. stop first closes the feeds, then flushes the sound, finishes the writers and delivers
 * the files from a queue of its own.
 */
#include "CameraCore/Takes/VantryTake.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "CameraCore/Takes/TakeJoin.h"
#include "CameraCore/Takes/TakeRepair.h"
#include "CameraCore/Takes/VantryTakeCopy.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/MoveNoReplace.h"

namespace mirola {
namespace fs = std::filesystem;
namespace {

std::error_code errorOf(TakeWriter::MakeError error) {
    switch (error) {
        case TakeWriter::MakeError::fileExists: return std::make_error_code(std::errc::file_exists);
        case TakeWriter::MakeError::noPermission: return std::make_error_code(std::errc::permission_denied);
        // Leaves the switch for the shared return below, which also answers for a value outside
        // the enum.
        case TakeWriter::MakeError::unsupportedScheme: break;
    }
    return std::make_error_code(std::errc::invalid_argument);
}

// A failed listing counts as not empty.
void removeIfEmpty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A default-made iterator is the end, so any other value means the folder holds at least one
    // entry.
    if (ec || it != fs::directory_iterator()) return;
    // Remove refuses a folder that is not empty, so a file made since the listing above is kept.
    // The error code stops it from throwing.
    fs::remove(folder, ec);
}

// One block of 480 zeros, 10 ms at 48000 samples a second, is made on first use and shared by
// every later call. It is const, so nobody can write into another's silence.
std::shared_ptr<const std::vector<float>> silenceBlock() {
    static const auto zeros = std::make_shared<const std::vector<float>>(size_t(TakeSilence::blockSamples), 0.0f);
    return zeros;
}

void append(TakeWriter& writer, TakeSoundSeam::Piece piece) {
    writer.appendSound(SoundBlock{std::make_shared<const std::vector<float>>(std::move(piece.samples)),
                                  VantryTake::sampleRate, 1},
                       TakeClock::seconds(piece.at));
}

// What a file's seam gives of a block.
void write(TakeWriter& writer, TakeSoundSeam& seam, std::span<const float> block,
           std::optional<TakeClock::HostTime> when, TakeSoundTimeline::Join join) {
    for (auto& piece : seam.add(block, when, join)) append(writer, std::move(piece));
}

template <class T>
std::shared_future<T> readyFuture(T value) {
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future().share();
}

}  // namespace

// MARK: - Making

VantryTake::VantryTake(Pass, RecordChoice choice, std::chrono::system_clock::time_point start,
                       const MacTakeFolder& folder, Options options)
    : choice_(choice),
      cameraClock_(options.cameraClock ? std::move(options.cameraClock) : clocks::camera()),
      hostClock_(options.hostClock ? std::move(options.hostClock) : TakeClock::HostClockFn(TakeClock::hostNow)),
      factory_(std::move(options.factory)),
      folder_(folder),
      name_(start),
      metadata_(TakeMetadata::start(start)),
      programFile_(name_.program()),
      queue_(SerialQueue::create("ex.mirola.vantrytake")) {}

// The timer's block holds the take only weakly, so the take can end while the timer is still set.
// silence_ is null when make failed before startSilence.
VantryTake::~VantryTake() {
    if (silence_) silence_->cancel();
}

// The take is built in a shared_ptr first because startSilence calls weak_from_this, which gives
// nothing inside a constructor. The timer starts last, so a failed make leaves none running and no
// other thread sees the take half set up.
VantryTake::Made VantryTake::make(RecordChoice choice, std::chrono::system_clock::time_point start,
                                  const MacTakeFolder& folder, Options options) {
    auto take = std::make_shared<VantryTake>(Pass{}, choice, start, folder, std::move(options));
    const NewTake made = folder.newTake(take->name_);
    if (made.error) return {nullptr, made.error};
    take->folderURL_ = made.folder;
    if (recordsProgram(choice)) {
        // Filled by partsFolder or by makeWriter, whichever fails. A null programWriter_ is what
        // tells a failure below.
        std::error_code error;
        const fs::path parts = folder.partsFolder(take->folderURL_, take->programFile_, error);
        if (!error) {
            if (auto writer = take->makeWriter(parts, take->programFile_, TakeSettings::program(), error))
                take->programWriter_ = writer->writer;
        }
        if (!take->programWriter_) {
            // Innermost folder first: an outer one counts as empty only once the one inside it is
            // gone.
            removeIfEmpty(parts);
            removeIfEmpty(take->folderURL_ / ".parts");
            removeIfEmpty(take->folderURL_);
            return {nullptr, error};
        }
    }
    // The start counts as a sound call. With the initial 0, the first timer run would see a pause
    // reaching back to the clock's zero. origin_ takes the same value, so the program's seconds
    // are counted from here.
    take->lastSoundCall_ = take->cameraNow();
    take->origin_ = take->lastSoundCall_;
    take->startSilence();
    return {std::move(take), {}};
}

std::optional<TakeWriter::Made> VantryTake::makeWriter(const fs::path& folder, const std::string& name,
                                                       TakeSettings settings, std::error_code& error) const {
    TakeWriter::Config config;
    config.firstPart = (folder / (name + ".mp4")).string();
    config.settings = settings;
    config.finishTimeout = finishTimeout;
    config.video = TakeVideo::encode;
    config.metadata = metadata_;
    config.factory = factory_;
    config.clock = cameraClock_;
    auto made = TakeWriter::make(std::move(config));
    if (!made.writer) {
        // A writer that gives no reason is reported as invalid_argument, so the caller finds an
        // error set whenever it gets no writer.
        error = errorOf(made.error.value_or(TakeWriter::MakeError::unsupportedScheme));
        return std::nullopt;
    }
    return made;
}

void VantryTake::startSilence() {
    // The timer runs on queue_, in turn with the sound blocks, which is why fillSilence may use
    // the timeline without a lock. A strong reference here would keep the take alive for as long
    // as the timer exists.
    silence_ = queue_->makeTimer([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->fillSilence();
    });
    silence_->schedule(silenceEvery, silenceEvery);
}

TakeClock::Reading VantryTake::reading() const { return TakeClock::read(cameraClock_, hostClock_); }

// MARK: - Pictures

void VantryTake::program(const std::shared_ptr<const PixelBuffer>& buffer, double at) {
    if (!programWriter_ || !buffer) return;
    // Read before queueing, so the pair belongs to the moment of the call. Read later on the
    // queue, it could fall after a suspend, when the two clocks lie further apart, and the picture
    // would be misplaced.
    const auto now = reading();
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        heardAt(at);
        if (!programFirst_) programFirst_ = at;
        programLast_ = std::max(programLast_, at);
        // Counted by the second it came in, for what a phone's silence cost
        // the program; a day's seconds at most.
        const double second = std::floor(std::max(0.0, at - origin_));
        // With origin_ 50.0, a picture at 52.4 falls in second 2: the list grows to three entries,
        // skipped seconds staying 0, and the last one is raised. A time before origin_ counts in
        // second 0. The limit keeps one far-off time from growing the list without end.
        if (second < 86400) {
            if (programPerSecond_.size() <= size_t(second)) programPerSecond_.resize(size_t(second) + 1);
            ++programPerSecond_[size_t(second)];
        }
    }
    queue_->async([weak = weak_from_this(), buffer, at, now] {
        auto self = weak.lock();
        if (!self) return;
        // Checked after the picture was counted as having come, so one in another format shows up
        // in the program's figures as dropped.
        if (buffer->format() != PixelFormat::bgra) {
            std::lock_guard lock(self->lock_);
            ++self->programDropped_;
            return;
        }
        VideoFrame frame;
        frame.layout = PictureLayout::bgra;
        frame.width = int(buffer->width());
        frame.height = int(buffer->height());
        // Only a pointer into the buffer, no copy of the pixels. The keep field below holds the
        // buffer for as long as the frame lives.
        frame.planes[0] = buffer->data();
        frame.strides[0] = int(buffer->bytesPerRow());
        frame.keep = buffer;
        // The time is moved by the difference of the two clocks: with camera 100.25 and host 40.25
        // in the reading, a picture at 100.0 lands at 40.0.
        self->programWriter_->appendVideo(std::move(frame), TakeClock::seconds(TakeClock::hostTime(at, now)));
    });
}

void VantryTake::frame(const ReceivedFrame& received) {
    const auto& body = received.body;
    // A JPEG starts with the bytes FF D8. Anything else is refused here, before it can take a
    // place in a copy's queue.
    if (!body || body->size() < 3 || (*body)[0] != 0xFF || (*body)[1] != 0xD8) {
        std::lock_guard lock(lock_);
        ++framesRefused_;
        return;
    }
    // The phone's capture time, where it sends one, is when it made the picture.
    const double ownTime = received.captureMicros ? double(*received.captureMicros) / 1e6 : received.receivedAt;
    // The arrival time places the picture; ownTime only feeds the measure of the phone's rate,
    // since it may come from another clock. The lambda shares the body, so the bytes are still
    // there when the copy's queue decodes them.
    take(received.device, received.receivedAt, ownTime, [body](Copy& copy) {
        return copy.picture(std::span<const uint8_t>(body->data(), body->size()));
    });
}

void VantryTake::localFrame(const std::shared_ptr<const PixelBuffer>& buffer, const std::string& device, double at) {
    if (!buffer || buffer->format() != PixelFormat::bgra) {
        std::lock_guard lock(lock_);
        ++framesRefused_;
        return;
    }
    take(device, at, at, [buffer](Copy& copy) {
        return copy.picture(buffer->data(), buffer->bytesPerRow(), buffer->width(), buffer->height());
    });
}

// Bookkeeping and the decision to drop run on the caller's thread under lock_; conversion and
// writing run later on the copy's queue. The shared pointer to the copy keeps it alive if the
// device is unseated in between.
void VantryTake::take(const std::string& device, double at, double ownTime, Conversion convert) {
    const auto now = reading();
    std::shared_ptr<Copy> copy;
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        // Must come before the silence check below: it records a pause of the whole computer that
        // ends with this very picture.
        heardAt(at);
        const auto it = seated_.find(device);
        if (it == seated_.end()) return;
        copy = it->second;
        if (copy->lastArrival && at - *copy->lastArrival >= phoneSilentAfter) {
            // Silent while the rest of the computer went on (it did not
            // stand still for most of that time): the phone's own silence.
            const double gap = at - *copy->lastArrival;
            // How much of the gap the computer itself stood still. With the last picture at 10.0
            // and this one at 13.0, a standstill from 10.2 to 13.0 gives 2.8, more than half of
            // 3.0, so the phone is not blamed. One from 11.0 to 12.2 gives 1.2, and the phone is.
            // Without overlap the value is negative and passes too.
            const double still = std::min(stoodStill_.second, at) - std::max(stoodStill_.first, *copy->lastArrival);
            if (still < gap / 2) {
                // A silence from 10.0 to 13.0 opens a window until 16.0. Pictures dropped in it
                // also count in droppedAfterSilence, which tells a burst after a pause from an
                // ordinary backlog.
                copy->catchUpUntil = at + gap;
                copy->longestSilence = std::max(copy->longestSilence, gap);
                copy->silences.emplace_back(*copy->lastArrival, at);
            }
        }
        // A picture that comes with an older time does not move the last arrival back, which would
        // make the next gap look longer.
        copy->lastArrival = std::max(at, copy->lastArrival.value_or(at));
        // Pictures in the window stay out of the rate: a backlog sent at once and timed by its
        // arrival would pass for a faster phone.
        if (at < copy->catchUpUntil)
            copy->rate.restart();
        else
            copy->rate.add(ownTime);
        // pending includes the picture being converted. With 3 pending a fourth is still queued;
        // with 4 the next one is dropped.
        if (copy->pending > maxWaiting) {
            ++copy->dropped;
            if (at < copy->catchUpUntil) ++copy->droppedAfterSilence;
            return;
        }
        ++copy->pending;
    }
    copy->queue->async([weak = weak_from_this(), copy, at, now, convert = std::move(convert)] {
        auto self = weak.lock();
        if (!self) return;
        // An encoder that is behind would drop the picture once decoded:
        // it is dropped before, and its time goes to the encoders.
        if (copy->opening.open && !copy->writer->picturesWanted()) {
            std::lock_guard lock(self->lock_);
            --copy->pending;
            ++copy->dropped;
            if (at < copy->catchUpUntil) ++copy->droppedAfterSilence;
            return;
        }
        // Runs without the lock, so a slow conversion holds up neither the feeds nor the other
        // copies.
        auto picture = convert(*copy);
        {
            std::lock_guard lock(self->lock_);
            // The place is given back whether or not the conversion worked; otherwise a run of
            // broken pictures would fill the copy's queue for good.
            --copy->pending;
            if (!picture) {
                ++self->framesUndecodable_;
                ++copy->dropped;
                return;
            }
        }
        // A picture that does not open the copy is neither written nor counted as dropped. For a
        // device seated at 5.0, a smaller picture at 6.0 waits, while one at 7.5 opens the copy.
        if (!copy->opening.opens({picture->width, picture->height}, at)) return;
        copy->writer->appendVideo(std::move(*picture), TakeClock::seconds(TakeClock::hostTime(at, now)));
        // Set only after the first picture went to the writer. place gives a copy sound only once
        // started is true, so no copy begins with sound alone.
        std::lock_guard lock(self->lock_);
        copy->started = true;
        if (!copy->firstWritten) copy->firstWritten = at;
    });
}

// MARK: - Sound

void VantryTake::sound(const std::vector<float>& mix, const SoundParts& parts, double at) {
    const auto now = reading();
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        // Noted even when the block is dropped below, so that a crowded queue is not taken for a
        // pause and filled with silence.
        lastSoundCall_ = now.camera;
        // How late the block is: called at 20.30 for sound of 20.10, it is 0.20 behind. A block
        // stamped ahead of the clock counts as 0.
        soundBehind_ = std::max(now.camera - at, 0.0);
        heardAt(now.camera);
        if (soundWaiting_ >= maxSoundWaiting) {
            ++soundDropped_;
            return;
        }
        ++soundWaiting_;
    }
    // The caller's references end with this call, so the mix and the parts are copied once and
    // shared from there on.
    queue_->async([weak = weak_from_this(), mix = std::make_shared<const std::vector<float>>(mix),
                   parts = std::make_shared<const SoundParts>(parts), at, now] {
        auto self = weak.lock();
        if (!self) return;
        self->place(mix, parts, at, now);
        std::lock_guard lock(self->lock_);
        --self->soundWaiting_;
    });
}

// Runs on queue_ only, from sound's tasks and from fillSilence. The block is placed once and that
// result goes to every file, so the program and the copies get the same sound at the same time.
void VantryTake::place(std::shared_ptr<const std::vector<float>> mix, std::shared_ptr<const SoundParts> parts,
                       double at, const TakeClock::Reading& reading) {
    const size_t n = mix->size();
    if (n == 0) return;
    // Without parts: the take's own silence.
    const auto when = timeline_.place(n, at, reading, parts == nullptr);
    // Read after place, which sets it. A dropped block has no time, but the seams still get it, as
    // they fade into its end.
    const auto join = timeline_.join;
    if (programWriter_) write(*programWriter_, programSeam_, *mix, when, join);
    std::vector<std::shared_ptr<Copy>> writing;
    std::set<std::string> off;
    {
        std::lock_guard lock(lock_);
        // A copy closed by unseat gets no more sound. One closed by stop still does, so that
        // blocks already queued reach it before its writer finishes.
        for (const auto& copy : copies_)
            if (copy->started && (!copy->closed || copy->stoppedWithTake)) writing.push_back(copy);
        // Taken under the lock so that the loop below can write without it.
        if (!writing.empty()) off = micsOff_;
    }
    std::vector<float> samples;
    for (const auto& copy : writing) {
        // Each copy's block is as long as the mix, whatever its phone gave: with 480 samples in
        // the mix and 400 from the phone, the last 80 stay zero, and a longer part is cut. A
        // device without sound, or with its mic off, gets zeros throughout.
        samples.assign(n, 0.0f);
        if (!off.count(copy->device) && parts) {
            if (const auto it = parts->find(copy->device); it != parts->end())
                std::copy_n(it->second.begin(), std::min(n, it->second.size()), samples.begin());
        }
        write(*copy->writer, copySeams_[copy], samples, when, join);
    }
    // A copy that no longer writes gets what it still held.
    for (auto it = copySeams_.begin(); it != copySeams_.end();) {
        if (std::find(writing.begin(), writing.end(), it->first) != writing.end()) {
            ++it;
            continue;
        }
        if (auto piece = it->second.flush()) append(*it->first->writer, std::move(*piece));
        // erase returns the next entry, so only the other branch steps on. It also releases the
        // map's hold on the copy.
        it = copySeams_.erase(it);
    }
}

void VantryTake::flushSound() {
    if (programWriter_)
        if (auto piece = programSeam_.flush()) append(*programWriter_, std::move(*piece));
    for (auto& [copy, seam] : copySeams_)
        if (auto piece = seam.flush()) append(*copy->writer, std::move(*piece));
}

void VantryTake::heardAt(double at) {
    if (lastHeard_ && at - *lastHeard_ >= phoneSilentAfter) stoodStill_ = {*lastHeard_, at};
    lastHeard_ = std::max(at, lastHeard_.value_or(at));
}

void VantryTake::fillSilence() {
    const auto now = reading();
    double last = 0, behind = 0;
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        last = lastSoundCall_;
        behind = soundBehind_;
    }
    // lastSoundCall_ is not touched by the filling, so the pause is still measured from the last
    // real sound at the next timer run.
    const auto times = TakeSilence::blockTimes(now.camera, last, behind, timeline_.nextAt, silenceAfter);
    for (const double t : times) place(silenceBlock(), nullptr, t, now);
}

void VantryTake::setMicsOff(std::set<std::string> devices) {
    std::lock_guard lock(lock_);
    // Replaces the whole set. place reads it when it writes, so blocks already waiting in the
    // queue follow the new set too.
    micsOff_ = std::move(devices);
}

// MARK: - Seating

void VantryTake::seat(const std::string& device, int number, const std::string& tile) {
    if (choice_ == RecordChoice::programOnly) return;
    const std::string base = name_.camera(number, tile);
    int index = 0;
    {
        std::lock_guard lock(lock_);
        if (stopped_ || seated_.count(device) || seating_.count(device)) return;
        if (const auto it = seatFailedAt_.find(device);
            it != seatFailedAt_.end() && cameraNow() - it->second < seatRetryAfter)
            return;
        // Sets two seatings under the same name apart: the first gets index 0, the next 1, and so
        // different parts folders.
        index = seatings_[base];
        seatings_[base] = index + 1;
        // Holds the device's place while the lock is released for making the folder and the
        // writer. Another seat returns early meanwhile, and an unseat leaves a note in
        // unseatedWhileSeating_.
        seating_.insert(device);
    }
    const std::string partsName = TakeJoin::fileName(base, index);
    std::error_code error;
    const fs::path partsFolder = folder_.partsFolder(folderURL_, partsName, error);
    std::shared_ptr<Copy> copy;
    if (!error) {
        if (auto made = makeWriter(partsFolder, partsName, TakeSettings::camera(), error))
            copy = std::make_shared<Copy>(device, base, partsName, made->writer, cameraNow());
    }
    if (!copy)
        log::error("Mirola take: no copy of a camera can be written (" + error.message() + "); it is tried again in " +
                   "1.0 s");
    bool registered = false;
    {
        std::lock_guard lock(lock_);
        seating_.erase(device);
        const bool unseated = unseatedWhileSeating_.erase(device) > 0;
        if (copy) {
            seatFailedAt_.erase(device);
            // A stop or an unseat may have come while the writer was being made. The copy is then
            // not registered, gets no pictures, and its folder is removed if empty.
            if (!stopped_ && !unseated && !seated_.count(device)) {
                seated_[device] = copy;
                // Entries are not taken out again: an unseated copy stays listed for the counters
                // and for delivery in seating order.
                copies_.push_back(copy);
                registered = true;
            }
        } else {
            seatFailedAt_[device] = cameraNow();
            // The index is given back only if nobody took a later one. After failing with index 1
            // the count goes from 2 back to 1, but if it already stands at 3 it is left, since
            // lowering it would hand out index 2 twice.
            if (seatings_[base] == index + 1) seatings_[base] = index;
        }
    }
    if (!registered) removeIfEmpty(partsFolder);
}

// Returns at once with a future that the writer's callback fills, so it can be called with lock_
// held. The promise is shared because it must outlive this call.
VantryTake::Parts VantryTake::finishing(const std::shared_ptr<Copy>& copy, bool afterQueuedSound) {
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto parts = promise->get_future().share();
    // Behind every picture already queued for the copy.
    auto finish = [copy, promise] {
        copy->queue->async([writer = copy->writer, promise] {
            writer->finish([promise](std::vector<std::string> done) { promise->set_value(std::move(done)); });
        });
    };
    // At a stop, the sound already queued goes into the copies too, so they
    // end with the program rather than a few blocks short of their pictures.
    if (afterQueuedSound)
        queue_->async(std::move(finish));
    else
        finish();
    return parts;
}

void VantryTake::unseat(const std::string& device) {
    std::lock_guard lock(lock_);
    if (seating_.count(device)) unseatedWhileSeating_.insert(device);
    const auto it = seated_.find(device);
    if (it == seated_.end()) return;
    auto copy = it->second;
    // Once out of seated_, the copy gets no new pictures, and the device can be seated again while
    // this file is still finishing.
    seated_.erase(it);
    copy->closed = true;
    copy->unseatedAt = cameraNow();
    copy->finishing = finishing(copy, false);
}

void VantryTake::endPictures(double at) {
    std::lock_guard lock(lock_);
    // The first call counts; a later one does not move the end.
    if (!picturesEnd_) picturesEnd_ = at;
}

// MARK: - Room and counters

bool VantryTake::full() {
    std::vector<std::shared_ptr<TakeWriter>> writers;
    {
        std::lock_guard lock(lock_);
        if (full_) return true;
        if (programWriter_) writers.push_back(programWriter_);
        for (const auto& copy : copies_) writers.push_back(copy->writer);
    }
    bool isFull = std::any_of(writers.begin(), writers.end(), [](const auto& w) { return w->outOfRoom(); });
    // The disk is asked only after a writer has failed. A failure with no minute of camera
    // recording left counts as full, even if no writer reported running out of room.
    if (!isFull && std::any_of(writers.begin(), writers.end(), [](const auto& w) { return w->failures() > 0; }))
        isFull = MacTakeFolder::freeMinutes(folderURL_, TakeSettings::camera().bytesPerMinute()) == 0;
    if (!isFull) return false;
    std::lock_guard lock(lock_);
    // Stays set, so later calls answer without asking the writers or the disk.
    full_ = true;
    return true;
}

int VantryTake::failures() const {
    std::lock_guard lock(lock_);
    int sum = programWriter_ ? programWriter_->failures() : 0;
    for (const auto& copy : copies_) sum += copy->writer->failures();
    return sum;
}

int64_t VantryTake::framesRefused() const {
    std::lock_guard lock(lock_);
    return framesRefused_;
}
int64_t VantryTake::framesDropped() const {
    int64_t sum = 0;
    // pictures() takes lock_ itself. Taking it here as well would block for good, as the mutex is
    // not recursive.
    for (const auto& file : pictures()) sum += file.dropped;
    return sum;
}

std::vector<TakeFilePictures> VantryTake::pictures() const {
    using TakePictureTime::Span;
    std::vector<TakeFilePictures> out;
    std::lock_guard lock(lock_);
    // A phone silent from its last picture to the end of its file, while the
    // computer went on: the time nothing came at all was not most of it.
    const auto trailingSilence = [&](const Copy& copy, double end) -> std::optional<Span> {
        if (!copy.lastArrival || end - *copy.lastArrival < phoneSilentAfter) return std::nullopt;
        const double from = *copy.lastArrival, gap = end - from;
        double still = std::max(0.0, std::min(stoodStill_.second, end) - std::max(stoodStill_.first, from));
        // A standstill that has not ended is not in stoodStill_ yet, so it is added here. With the
        // last picture at 10.0, anything last heard at 11.0 and the end at 14.0, it adds 3.0 of
        // the 4.0 s gap, and the phone is not blamed.
        if (lastHeard_ && end - *lastHeard_ >= phoneSilentAfter) still += end - std::max(*lastHeard_, from);
        if (still >= gap / 2) return std::nullopt;
        return Span{from, end};
    };
    const auto copyEnd = [&](const Copy& copy, double rate) {
        const double last = copy.lastArrival.value_or(0);
        // The file's own end comes first, then that of all pictures, else one picture's length
        // after the last: at 25 a second, 20.0 gives 20.04. The end is never set before the last
        // arrival.
        if (copy.unseatedAt) return std::max(*copy.unseatedAt, last);
        if (picturesEnd_) return std::max(*picturesEnd_, last);
        return last + 1 / rate;
    };
    const double cameraRate = TakeSettings::camera().fps;

    // Every phone's silences.
    std::vector<Span> silent;
    double longest = 0;
    for (const auto& copy : copies_) {
        silent.insert(silent.end(), copy->silences.begin(), copy->silences.end());
        if (auto tail = trailingSilence(*copy, copyEnd(*copy, cameraRate))) {
            silent.push_back(*tail);
            longest = std::max(longest, tail->second - tail->first);
        }
        longest = std::max(longest, copy->longestSilence);
    }
    // Silences of different phones can overlap; merged, the same moment is not counted against the
    // program twice.
    silent = TakePictureTime::merged(std::move(silent));

    if (programWriter_) {
        const auto counted = programWriter_->pictures();
        // Adds the pictures refused for their format, which never reached the writer and are
        // missing from its count.
        TakeFilePictures file{programFile_, counted.kept, counted.dropped + programDropped_};
        file.program = true;
        if (programFirst_) {
            const double rate = TakeSettings::program().fps;
            const double end = std::max(picturesEnd_.value_or(0), programLast_ + 1 / rate);
            file.rate = rate;
            file.due = TakePictureTime::due(rate, end - *programFirst_);
            const double missed =
                TakePictureTime::missedDuring(programPerSecond_, origin_, rate, *programFirst_, end, silent);
            file.duringSilence = std::llround(missed);
            if (file.duringSilence > 0) file.silence = longest;
        }
        out.push_back(std::move(file));
    }
    for (const auto& copy : copies_) {
        const auto counted = copy->writer->pictures();
        TakeFilePictures file{copy->parts, counted.kept, counted.dropped + copy->dropped, copy->droppedAfterSilence,
                              copy->longestSilence};
        const double rate = std::min(copy->rate.best(), cameraRate);
        // Without a written picture or a measured rate there is nothing to expect, so the file
        // reports only its counts.
        if (copy->firstWritten && rate > 0) {
            const double end = copyEnd(*copy, rate);
            std::vector<Span> own = copy->silences;
            if (auto tail = trailingSilence(*copy, end)) {
                own.push_back(*tail);
                file.silence = std::max(file.silence, tail->second - tail->first);
            }
            file.rate = rate;
            file.due = TakePictureTime::due(rate, end - *copy->firstWritten);
            // What it sent of its silence afterwards came: only the rest is
            // missing for its silence.
            const double silentFor = TakePictureTime::within(TakePictureTime::merged(std::move(own)),
                                                             *copy->firstWritten, end);
            // Bounded by what never came: if 90 pictures were due in the silence but only 60 are
            // missing altogether, 60 are put down to it.
            file.duringSilence = std::min(file.neverCame(), TakePictureTime::due(rate, silentFor));
        }
        out.push_back(std::move(file));
    }
    return out;
}
int64_t VantryTake::framesUndecodable() const {
    std::lock_guard lock(lock_);
    return framesUndecodable_;
}
int64_t VantryTake::soundDropped() const {
    std::lock_guard lock(lock_);
    return soundDropped_;
}
int VantryTake::unmoved() const {
    std::lock_guard lock(lock_);
    return unmoved_;
}

// MARK: - Stopping and delivery

void VantryTake::stop(Delivered done) {
    std::shared_future<std::vector<fs::path>> result;
    std::shared_ptr<Queue> delivery;
    {
        std::lock_guard lock(lock_);
        if (!stopping_) {
            // Set before anything is queued, so feeds that take the lock from here on return early
            // and seat registers no new copy.
            stopped_ = true;
            // What the sound's seams hold goes out before any writer finishes.
            queue_->async([self = shared_from_this()] { self->flushSound(); });
            for (auto& [device, copy] : seated_) {
                if (copy->finishing) continue;
                copy->closed = true;
                copy->stoppedWithTake = true;
                // This finish goes through queue_ behind the flush queued above, so each copy has
                // its last samples before its writer ends.
                copy->finishing = finishing(copy, true);
            }
            seated_.clear();
            auto promise = std::make_shared<std::promise<std::vector<fs::path>>>();
            stopping_ = promise->get_future().share();
            deliveryQueue_ = SerialQueue::create("ex.mirola.vantrytake.deliver");
            // Delivery waits for the writers and for queue_, so it needs its own queue: on queue_
            // it would wait for itself. The strong reference keeps the take alive until its files
            // are delivered.
            deliveryQueue_->async([self = shared_from_this(), copies = copies_, promise] {
                promise->set_value(self->finishAndDeliver(copies));
            });
        }
        result = *stopping_;
        delivery = deliveryQueue_;
    }
    // Behind the delivery on its serial queue: every caller gets its result.
    delivery->async([result, done = std::move(done)] {
        // The result is ready by now, as the delivery ran earlier on the same queue. An empty
        // callback is allowed.
        if (done) done(result.get());
    });
}

std::vector<fs::path> VantryTake::finishAndDeliver(std::vector<std::shared_ptr<Copy>> copies) {
    if (silence_) silence_->cancel();
    // Waits until the tasks already on queue_ have run, the flush among them, because the program
    // writer is finished directly from this thread below.
    queue_->sync([] {});
    std::vector<fs::path> delivered;
    const auto add = [&delivered](std::vector<fs::path> files) {
        delivered.insert(delivered.end(), files.begin(), files.end());
    };
    if (programWriter_) {
        auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
        const Parts parts = promise->get_future().share();
        programWriter_->finish([promise](std::vector<std::string> done) { promise->set_value(std::move(done)); });
        add(deliver(parts, programFile_, *programWriter_, programFile_));
    }
    for (const auto& copy : copies) {
        std::optional<Parts> parts;
        {
            std::lock_guard lock(lock_);
            parts = copy->finishing;
        }
        if (parts) add(deliver(*parts, copy->parts, *copy->writer, copy->file));
    }
    // A take that never had a file to deliver leaves no empty ".parts"
    // behind: that would read as a file still in parts.
    removeIfEmpty(folderURL_ / ".parts");
    return delivered;
}

// Blocks until the writer is done, then checks the folder and hands the file over. Each early
// return gives an empty list and leaves the parts in their folder.
std::vector<fs::path> VantryTake::deliver(const Parts& parts, const std::string& from, const TakeWriter& writer,
                                          const std::string& file) {
    const std::vector<std::string> finished = parts.get();
    if (writer.finishTimedOut()) {
        log::error("Mirola take: a file's last part is still being written; the next launch delivers it");
        return {};
    }
    // Its other parts would be taken for strays and cut under the writer's
    // feet, or delivered without it.
    if (writer.partHeld()) {
        log::error("Mirola take: a part is still held by a writer that was given up; the next launch delivers its file");
        return {};
    }
    std::error_code error;
    const fs::path folder = folder_.partsFolder(folderURL_, from, error);
    if (error) return {};
    std::string ext = fs::path(writer.firstPartURL()).extension().string();
    // ".mp4" becomes "mp4": the delivery below takes the ending without its dot, and the listing
    // puts the dot back to compare.
    if (!ext.empty()) ext.erase(0, 1);
    std::set<std::string> keys;
    for (const auto& part : finished) keys.insert(TakeWriter::key(part));
    // Listed in full before anything is cut or removed, since changing a folder while walking
    // through it leaves open which entries are seen.
    std::vector<fs::path> strays;
    // A listing error counts as empty.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() == "." + ext && !keys.count(TakeWriter::key(path.string()))) strays.push_back(path);
    }
    for (const auto& stray : strays) {
        // One part that cannot be checked holds back the whole file, rather than delivering it
        // with a piece in doubt.
        const auto cut = TakeRepair::cutToClosedFragments(stray.string());
        if (cut.error != 0) {
            log::error("Mirola take: a part could not be checked (" + std::string(std::strerror(cut.error)) +
                       "); its file waits for the next launch");
            return {};
        }
        if (!cut.kept) fs::remove(stray, error);
    }
    std::string as = from;
    // The earlier seating's folder of the plain name is gone by now (it was
    // delivered): this one takes the plain name. Never over another folder.
    const fs::path plain = folderURL_ / ".parts" / file;
    if (from != file) {
        // Gives 0 or an errno. If the plain name is taken, the file is delivered under its parts
        // name without a message; another failure is logged, and delivery goes on the same way.
        const int moved = paths::moveNoReplace(folder, plain);
        if (moved == 0)
            as = file;
        else if (moved != EEXIST)
            log::error("Mirola take: the parts of " + from + " could not be renamed to " + file + " (" +
                       std::strerror(moved) + ")");
    }
    int unmoved = 0;
    auto delivered = folder_.deliver(folderURL_, as, ext, &unmoved);
    if (unmoved != 0) {
        std::lock_guard lock(lock_);
        // Keeps the first errno of all the take's files; a later one does not replace it.
        if (unmoved_ == 0) unmoved_ = unmoved;
    }
    return delivered;
}

}  // namespace mirola
