/*
 * Runs one take at a time, from the order to the finished files. start() has the take made in the
 * background, begin() connects it to the picture and sound taps, poll() keeps its seats and muted
 * microphones current, and stop() lets the last sound arrive before delivered() reports the
 * outcome. take_, starting_ and delivering_ tell the phase, and a new take is refused while any of
 * them is set. Slow disk work goes to side queues that come back to the main queue through weak
 * pointers. attach() has to come first, since it sweeps old takes and starts the polling.
 */
#include "Sources/Vantry/VantryRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Takes/VantryTake.h"
#include "CameraCore/Vantry/ComputerCamera.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/KeepAwake/KeepAwake.h"
#include "Platform/Log/Log.h"
#include "Platform/Memory/Heaps.h"
#include "Sources/Vantry/VantryModel.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {
namespace fs = std::filesystem;

namespace {

// The app's takes.
class VantryTakeSession final : public RecorderTake {
public:
    explicit VantryTakeSession(std::shared_ptr<VantryTake> take) : take_(std::move(take)) {}

    fs::path folder() const override { return take_->folderURL(); }
    void program(const PixelBufferRef& picture, double at) override { take_->program(picture, at); }
    void frame(const ReceivedFrame& frame) override { take_->frame(frame); }
    void localFrame(const std::shared_ptr<const PixelBuffer>& picture, const std::string& device, double at) override {
        take_->localFrame(picture, device, at);
    }
    void sound(const std::vector<float>& mix, const LaneBlocks& parts, double reachedAt) override {
        take_->sound(mix, parts, reachedAt);
    }
    void seat(const std::string& device, int number, const std::string& tile) override {
        take_->seat(device, number, tile);
    }
    void unseat(const std::string& device) override { take_->unseat(device); }
    void endPictures(double at) override { take_->endPictures(at); }
    void setMicsOff(const std::set<std::string>& devices) override { take_->setMicsOff(devices); }
    bool full() override { return take_->full(); }
    // Adds up the drops before the list is handed over. The braces are evaluated from left to
    // right, so files is moved only after its sum is known.
    Counts counts() override {
        auto files = take_->pictures();
        int64_t dropped = 0;
        for (const auto& f : files) dropped += f.dropped;
        return {take_->failures(), take_->framesRefused(), dropped, take_->framesUndecodable(), take_->soundDropped(),
                std::move(files), take_->unmoved()};
    }
    void stop(std::function<void(Files)> done) override { take_->stop(std::move(done)); }

private:
    std::shared_ptr<VantryTake> take_;
};

// Carries the platform's hold behind the recorder's own type; destroying this object releases it.
struct LogindHold final : VantryRecorder::AwakeHold {
    explicit LogindHold(std::unique_ptr<KeepAwake::Hold> h) : hold(std::move(h)) {}
    std::unique_ptr<KeepAwake::Hold> hold;
};

}  // namespace

std::shared_ptr<RecorderTake> recorderTakeOf(std::shared_ptr<VantryTake> take) {
    return std::make_shared<VantryTakeSession>(std::move(take));
}

namespace {

// A rate as the log gives it: whole, or to a tenth.
std::string perSecond(double rate) {
    // Rounds to tenths first, so 29.97 reads "30" and 12.5 reads "12.5".
    const long tenths = std::lround(rate * 10);
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

// A folder that cannot be read counts as not empty, so the caller does not try to remove it.
bool emptyFolder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return !ec && it == fs::directory_iterator();
}

}  // namespace

// The keep-awake hold, asked for off the main thread: a take that ends
// before logind answered drops the hold as soon as it arrives.
struct VantryRecorder::Awake {
    // Guards both fields: the hold arrives on the background queue while end() is called from
    // elsewhere.
    std::mutex lock;
    std::unique_ptr<AwakeHold> hold;
    // Stays true once set, so each take needs an Awake of its own.
    bool ended = false;

    // The hold is taken out under the lock but destroyed after it is released, because gone
    // outlives the inner block. Letting go may be slow, and the background queue should not wait
    // for it. A second call finds nothing to release.
    void end() {
        std::unique_ptr<AwakeHold> gone;
        {
            std::lock_guard g(lock);
            ended = true;
            gone = std::move(hold);
        }
    }
};

// Fills each empty slot of the environment with a default. Only queues made here go into own;
// queues passed in stay with their owner, and close() leaves them running.
std::shared_ptr<VantryRecorder> VantryRecorder::create(Environment environment) {
    std::vector<std::shared_ptr<SerialQueue>> own;
    auto ownQueue = [&own](std::shared_ptr<Queue>& slot, const char* label) {
        if (slot) return;
        own.push_back(SerialQueue::create(label));
        slot = own.back();
    };
    // Ended in this order: a stopped take's last sound, the seats, the hold.
    ownQueue(environment.stopping, "ex.mirola.mac.recorder.stop");
    ownQueue(environment.seatQueue, seatQueueLabel);
    ownQueue(environment.background, "ex.mirola.mac.recorder");
    if (!environment.cameraClock) environment.cameraClock = clocks::camera();
    if (!environment.wall) environment.wall = [] { return std::chrono::system_clock::now(); };
    if (environment.root.empty()) environment.root = takesRoot();
    if (!environment.makeTake) {
        environment.makeTake = [](RecordChoice choice, Date start, const MacTakeFolder& folder,
                                  std::error_code& error) -> std::shared_ptr<RecorderTake> {
            VantryTake::Made made = VantryTake::make(choice, start, folder);
            if (!made.take) {
                error = made.error;
                return nullptr;
            }
            return recorderTakeOf(std::move(made.take));
        };
    }
    if (!environment.keepAwake) {
        environment.keepAwake = [](const std::string& why) -> std::unique_ptr<AwakeHold> {
            auto hold = KeepAwake::begin(why);
            // Without a hold the take still goes on: begin() simply stores the null.
            if (!hold) return nullptr;
            return std::make_unique<LogindHold>(std::move(hold));
        };
    }
    auto recorder = std::make_shared<VantryRecorder>(Pass{}, std::move(environment));
    recorder->ownQueues_ = std::move(own);
    return recorder;
}

VantryRecorder::VantryRecorder(Pass, Environment environment)
    : env_(std::move(environment)),
      folder_(env_.root),
      book_(env_.book ? *env_.book : RecorderBook::shared()) {}

// When a take is still recording, the taps have to go too: each holds the take, and they would go
// on feeding it after the recorder is gone.
VantryRecorder::~VantryRecorder() {
    if (wake_) wake_->cancel();
    if (timer_) timer_->cancel();
    if (take_) {
        if (env_.soundTapSlot) env_.soundTapSlot->clear();
        if (env_.pipeline) {
            env_.pipeline->setFrameTap({});
            env_.pipeline->setLocalFrameTap({});
            env_.pipeline->setProgramTap({});
        }
    }
    if (awake_) awake_->end();
}

// Ends the queues in the order they were added. The stopping queue goes before the background
// queue because its last step posts work there; the sweep's queue, added by attach(), comes last.
void VantryRecorder::close() {
    if (wake_) wake_->cancel();
    if (timer_) timer_->cancel();
    if (awake_) awake_->end();
    for (const auto& queue : ownQueues_) queue->end();
}

// Works once, with timer_ as the mark. The model may be null; the recorder then runs on its own
// beat without being woken by changes.
void VantryRecorder::attach(std::shared_ptr<VantryModel> model) {
    if (timer_) return;
    vantry_ = model;

    // No take starts while the sweep runs: its folders would be swept too.
    sweeping_ = true;
    std::weak_ptr<VantryRecorder> weak = weak_from_this();
    auto sweepQueue = SerialQueue::create("ex.mirola.mac.recorder.sweep");
    ownQueues_.push_back(sweepQueue);
    // The block takes copies and a weak pointer, so a long sweep neither touches the recorder from
    // its own queue nor keeps it alive.
    sweepQueue->async([folder = folder_, main = env_.main, weak] {
        const size_t n = folder.sweep().size();
        if (n > 0)
            log::info("Mirola take: " + std::to_string(n) + " file(s) left by an earlier session were delivered");
        main->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            // From here on a take may start, if the program is active. The polling decision is
            // made again because the sweep alone may have kept the beat running.
            self->sweeping_ = false;
            self->refreshCanRecord();
            self->keepPolling(self->quiet());
        });
    });

    timer_ = env_.main->makeTimer([weak] {
        if (auto self = weak.lock()) self->poll();
    });
    // The model's published values carry every phone, program and tile
    // change the poll follows; polled after the model's step has ended.
    wake_ = env_.main->makeSignal([weak] {
        if (auto self = weak.lock(); self && self->parked_) self->poll();
    });
    if (model) {
        model->observers.add([weak] {
            // While the beat runs the next poll sees the change anyway, so only a parked recorder
            // is rung.
            if (auto self = weak.lock(); self && self->parked_) self->wake_->raise();
        });
    }
    // The Vantry model polls on the same beat, so one wake-up serves both.
    timer_->scheduleOnBeat(pollInterval);
    poll();
}

// Parking is allowed when no phase of a take is under way, no sweep runs, no tile carries a mark
// and the book has nothing left to time out.
bool VantryRecorder::quiet() const {
    // The program turning on or off is a change of the model's.
    return !take_ && !starting_ && !delivering_ && !sweeping_ && marks_.empty() && book_.idle();
}

// Touches the timer only when parked_ changes, so repeated polls do not reschedule the beat.
void VantryRecorder::keepPolling(bool quiet) {
    if (!timer_) return;
    if (quiet) {
        if (!parked_) timer_->park();
        parked_ = true;
    } else if (parked_) {
        parked_ = false;
        timer_->scheduleOnBeat(pollInterval);
    }
}

void VantryRecorder::refreshCanRecord() {
    const bool on = env_.pipeline && env_.pipeline->vantryActive();
    publish(canRecord_, on && !sweeping_);
}

// The delay is counted in samples at 48000 a second: 9600 samples give 0.2 s. Without a hub it is
// 0.
double VantryRecorder::currentPlayoutDelay() const {
    AudioBridge* hub = env_.hub ? env_.hub() : nullptr;
    if (!hub) return 0;
    return double(hub->ringStats().delay) / 48000.0;
}

// Folds the three phases into one flag, so it has to be called after each change to one of them.
void VantryRecorder::updateBusy() { busy_.store(take_ != nullptr || starting_ || delivering_); }

void VantryRecorder::start(RecordChoice choice) {
    // The published value may date from before the timer was parked, so it is worked out again
    // before it decides.
    refreshCanRecord();
    if (!canRecord_ || take_ || starting_ || delivering_) return;

    // The take's folder and its writers are made off the main thread: a
    // takes folder on a slow disk or another machine's (a network share, a
    // FUSE mount) must not hold up the window and the phones' remote desk.
    // The take counts as recording from the order on.
    const Date now = env_.wall();
    starting_ = true;
    // Clears a stop asked for during an earlier start, which would otherwise end this take as soon
    // as it is made.
    stopOnceMade_ = false;
    updateBusy();
    publish(state_, RecorderState::recording(now));
    std::weak_ptr<VantryRecorder> weak = weak_from_this();
    // Everything the maker needs is copied in, so the background queue never reads the recorder's
    // fields.
    env_.background->async([weak, make = env_.makeTake, choice, now, folder = folder_, main = env_.main] {
        std::error_code error;
        std::shared_ptr<RecorderTake> take = make ? make(choice, now, folder, error) : nullptr;
        main->async([weak, take = std::move(take), choice, error]() mutable {
            if (auto self = weak.lock()) self->begin(std::move(take), choice, error);
        });
    });
}

// Second half of start(), back on the main queue. Either the take is connected to every source its
// choice needs, or the failure is published and the recorder is free again.
void VantryRecorder::begin(std::shared_ptr<RecorderTake> take, RecordChoice choice, std::error_code error) {
    starting_ = false;
    if (!take) {
        // A maker may return neither a take nor an error; the log line still needs a reason to
        // give.
        if (!error) error = std::make_error_code(std::errc::function_not_supported);
        log::error("Mirola take: the take folder could not be made (" + error.message() + ")");
        updateBusy();
        publish(state_, RecorderState::failed(RecordFailure::noFolder()));
        poll();
        // No delivery will follow a take that was never made, so those waiting to quit are let go
        // here.
        finishWaiting();
        return;
    }
    take_ = take;
    choice_ = choice;
    updateBusy();
    // Seats and muted microphones belong to one take; leftovers would hide changes that the new
    // take has to be told of.
    seating_ = RecorderSeating();
    micsOff_.clear();
    stoppedFull_ = false;

    awake_ = std::make_shared<Awake>();
    // The block shares the Awake, so it can finish after the recorder has dropped its own pointer.
    // hold is declared before the guard, so one that comes too late is released after the lock is.
    env_.background->async([awake = awake_, keep = env_.keepAwake] {
        auto hold = keep(awakeReason);
        std::lock_guard g(awake->lock);
        if (!awake->ended) awake->hold = std::move(hold);
    });

    const bool cameras = recordsCameras(choice);
    const bool program = recordsProgram(choice);
    // The book gets a desk with a fresh id and start time only when cameras are copied; a take of
    // the program alone begins without one.
    if (cameras)
        book_.begin(RecordDesk(PairingStore::makeUUID(), RecorderBook::micros(env_.cameraClock()), choice));
    else
        book_.begin(std::nullopt);

    // Full-size pictures are asked for only when cameras are recorded, and steady composing only
    // when the program is. The taps capture the take itself, so it lives at least until they are
    // cleared.
    if (auto& pipe = env_.pipeline) {
        pipe->setFullSize(cameras);
        pipe->setKeepComposing(program);
        if (program) pipe->setProgramTap([take](const PixelBufferRef& picture, double at) { take->program(picture, at); });
        if (cameras) {
            RecorderBook* book = &book_;
            pipe->setFrameTap([take, book](const ReceivedFrame& frame) {
                // Pictures of a camera that has no seat yet are left out, since the take has no
                // place for them.
                if (book->isSeated(frame.device)) take->frame(frame);
            });
            pipe->setLocalFrameTap(
                [take, book](const std::shared_ptr<const PixelBuffer>& picture, const std::string& device, double at) {
                    if (book->isSeated(device)) take->localFrame(picture, device, at);
                });
        }
    }
    // Makes the model count the computer's camera as watched, so it delivers pictures even with
    // the window closed.
    if (auto model = vantry_.lock()) model->setRecordingCameras(cameras);

    playoutDelay_->set(currentPlayoutDelay());
    if (env_.soundTapSlot) {
        // Each block placed by when its sound reached the computer, as the
        // pictures are placed by theirs.
        env_.soundTapSlot->setTap(
            [take](const std::vector<float>& mix, const LaneBlocks& parts, double, double reached) {
                take->sound(mix, parts, reached);
            });
    }

    log::info(std::string("Mirola take: recording ") + rawValue(choice) + " into " +
              take->folder().filename().string());
    // Seats the cameras at once; until then the frame taps pass nothing on.
    poll();
    // Stopped (or the app quit) while it was being made.
    if (stopOnceMade_) stop();
}

// Ends the pictures now and the sound a little later. The picture taps are cleared before
// endPictures(), so that no new picture is handed over behind the end time.
void VantryRecorder::stop() {
    // There is no take to stop yet: the wish is noted, and begin() calls here again once it has
    // one.
    if (starting_) {
        // Stopped once made; saving from now on for whoever asks.
        stopOnceMade_ = true;
        publish(state_, RecorderState::saving());
        return;
    }
    if (!take_) return;
    if (auto& pipe = env_.pipeline) {
        pipe->setFrameTap({});
        pipe->setLocalFrameTap({});
        pipe->setProgramTap({});
        pipe->setKeepComposing(false);
        pipe->setFullSize(false);
    }
    if (auto model = vantry_.lock()) model->setRecordingCameras(false);
    const double now = env_.cameraClock();
    book_.stop(now);
    // The next take must not be asked to unseat devices it never had.
    takeSeats_.clear();
    take_->endPictures(now);

    // With take_ emptied and delivering_ set, a second stop() does nothing and start() is refused
    // until delivered() has run.
    std::shared_ptr<RecorderTake> take = std::move(take_);
    take_.reset();
    delivering_ = true;
    updateBusy();
    publish(state_, RecorderState::saving());

    // Sound reaches the tap the playout delay after it reached the computer:
    // what came up to the last picture is still on its way, so the sound tap
    // stays that long (and an allowance for a late beat) before the take
    // stops, and every file's sound ends with its pictures.
    const double tail = std::clamp(playoutDelay_->get(), 0.0, TakeSoundTiming::maxDelay) + TakeSoundTiming::allowance;
    std::weak_ptr<VantryRecorder> weak = weak_from_this();
    // Holds the take, the tap slot and the queues by itself and the recorder only weakly, so the
    // files are finished even if the recorder has gone.
    env_.stopping->asyncAfter(tail, [weak, take, slot = env_.soundTapSlot, main = env_.main, stopping = env_.stopping,
                                     background = env_.background] {
        // Cleared before the take is stopped, so no block of sound is sent to a take that is
        // closing its files.
        if (slot) slot->clear();
        take->stop([weak, take, main, stopping, background](RecorderTake::Files files) mutable {
            // Read where the take ends (its delivery's thread): the main
            // thread only reports.
            auto delivery = Delivery::of(*take, std::move(files));
            main->async([weak, delivery = std::move(delivery)]() mutable {
                if (auto self = weak.lock()) self->delivered(std::move(delivery));
            });
            // The take, its writers, their queues and buffers go on the
            // stopping queue, which the recorder's close waits for, not on
            // the main thread.
            // What they held was freed on the writers' threads, whose heaps
            // the C library keeps for later: a moment after, once the
            // pictures' pools let go too, what is free in them goes back to
            // the system.
            stopping->async([gone = std::move(take), background]() mutable {
                gone.reset();
                if (background) background->asyncAfter(giveBackAfter, [] { heaps::giveBackFree(); });
            });
        });
    });
}

// Gathers all that the report needs while the take still exists, keeping file access off the main
// thread. The parts folder is looked for first; while it is there the take's folder is not empty
// and stays.
VantryRecorder::Delivery VantryRecorder::Delivery::of(RecorderTake& take, RecorderTake::Files files) {
    Delivery d;
    d.folder = take.folder();
    d.counts = take.counts();
    d.files = std::move(files);
    std::error_code ec;
    d.partsLeft = fs::exists(d.folder / ".parts", ec);
    // An empty take folder goes.
    if (emptyFolder(d.folder)) {
        fs::remove(d.folder, ec);
        d.removed = true;
    }
    return d;
}

// Last step of a take, on the main queue: frees the recorder for the next one, logs what was lost
// and why, and publishes one outcome.
void VantryRecorder::delivered(Delivery delivery) {
    const fs::path& folder = delivery.folder;
    const RecorderTake::Counts& counts = delivery.counts;
    RecorderTake::Files& files = delivery.files;
    // Released only now, so the computer stays awake through the saving as well as the recording.
    if (awake_) awake_->end();
    awake_.reset();
    delivering_ = false;
    updateBusy();

    log::info("Mirola take: " + std::to_string(files.size()) + " file(s) saved in " + folder.filename().string() +
              "; writer failures " + std::to_string(counts.failures) + ", frames dropped " +
              std::to_string(counts.framesDropped) + ", refused " + std::to_string(counts.framesRefused) +
              ", undecodable " + std::to_string(counts.framesUndecodable) + ", sound blocks dropped " +
              std::to_string(counts.soundDropped));
    // Each loss is put down to the cause known: the full disk that stopped
    // the take, phones' own silences, and only else a busy computer.
    std::vector<std::string> tooBusy;
    for (const auto& f : counts.files) {
        std::string counted = "Mirola take: " + f.file + ": " + std::to_string(f.kept) + " pictures kept, " +
                              std::to_string(f.dropped) + " dropped";
        if (f.due > 0)
            counted += ", " + std::to_string(f.neverCame()) + " never came; " + std::to_string(f.expected()) +
                       " due at " + perSecond(f.rate) + " a second";
        log::info(counted);
        if (!f.lostTooMany()) continue;
        const std::string lost = "Mirola take: " + f.file + " lost over a tenth of its pictures; ";
        // The first cause that fits is given. A full disk comes first because it stopped the whole
        // take; a phone's silence is blamed when the computer's own losses stayed within bounds.
        // Only files lost to a busy computer join tooBusy, which can turn the outcome into a
        // failure.
        if (stoppedFull_) {
            log::error(lost + desktopWords.computers() + " disk is full");
        } else if (!f.computerLostTooMany()) {
            const std::string silent = std::to_string(int(std::lround(f.silence))) + " s";
            if (f.program)
                log::error(lost + "a phone was silent for " + silent);
            else
                log::error(lost + "its phone was silent for " + silent +
                           (f.afterSilence > 0 ? " and then sent what it held back at once" : ""));
        } else {
            log::error(lost + std::string(desktopWords.computer) + " was too busy");
            tooBusy.push_back(f.file);
        }
    }

    const bool partsLeft = delivery.partsLeft;
    // A removed folder must not be offered to the user, so the path is dropped.
    std::optional<fs::path> kept = folder;
    if (delivery.removed) kept.reset();
    // The first match wins, from the gravest to the plainest. A take stopped by a full disk is
    // reported as such even if it saved files, and parts left behind outrank a busy computer. When
    // a move failed with a known error number, its text is passed along.
    RecorderState outcome;
    if (stoppedFull_)
        outcome = RecorderState::failed(RecordFailure::diskFull(kept));
    else if (partsLeft && counts.unmoved != 0)
        outcome = RecorderState::failed(RecordFailure::notMoved(folder / ".parts", std::strerror(counts.unmoved)));
    else if (partsLeft)
        outcome = RecorderState::failed(RecordFailure::keptInParts(folder));
    else if (!files.empty() && !tooBusy.empty())
        outcome = RecorderState::failed(RecordFailure::tooBusy(folder, std::move(tooBusy)));
    else if (!files.empty())
        outcome = RecorderState::saved(folder);
    else
        outcome = RecorderState::failed(RecordFailure::nothingRecorded());
    // Published before the waiting callbacks run, so whoever quits the app already sees the
    // outcome.
    publish(state_, std::move(outcome));
    finishWaiting();
}

// The list is moved out first, so a callback that registers another one does not change the list
// being walked.
void VantryRecorder::finishWaiting() {
    auto waiting = std::move(afterDelivery_);
    afterDelivery_.clear();
    for (auto& done : waiting) done();
}

// Runs done at once unless a take is being made or saved. A take still recording does not hold it
// back, so stop() has to be called first.
void VantryRecorder::finishForQuit(std::function<void()> done) {
    if (!done) return;
    if (delivering_ || starting_) {
        afterDelivery_.push_back(std::move(done));
        return;
    }
    done();
}

// One beat: checks the disk, brings seats and muted microphones up to date, then refreshes the
// tile marks and decides whether to park.
void VantryRecorder::poll() {
    refreshCanRecord();
    if (take_) {
        playoutDelay_->set(currentPlayoutDelay());
        if (take_->full()) {
            log::error("Mirola take: " + std::string(desktopWords.computer) + " is full; the take stops");
            // Set before stop(), because delivered() reads it to name the cause.
            stoppedFull_ = true;
            stop();
        } else {
            if (recordsCameras(choice_)) seatCameras();
            passMicsOff();
        }
    }

    std::vector<std::string> ids;
    if (auto model = vantry_.lock())
        for (const auto& d : model->devices()) ids.push_back(d.id);
    auto marks = book_.marks(ids, env_.cameraClock());
    // take_ is checked again because stop() above may have emptied it. The computer's camera shows
    // as recording once the take has been given its seat, whatever the book says.
    if (take_ && takeSeats_.count(std::string(ComputerCamera::id))) marks[std::string(ComputerCamera::id)] = TileMark::rec;
    publish(marks_, std::move(marks));
    keepPolling(quiet());
}

// A tile that shows a line of text does not count as recording, even when its camera is switched
// on.
bool VantryRecorder::computerRecords() const {
    auto model = vantry_.lock();
    if (!model) return false;
    return std::any_of(model->devices().begin(), model->devices().end(),
                       [](const VantryDevice& d) { return d.isComputer && d.cameraOn && !d.line; });
}

// The pipeline's seated phones, with the computer's camera added last when it has pictures to
// give.
std::vector<std::string> VantryRecorder::recordingDevices() const {
    std::vector<std::string> devices = env_.pipeline ? env_.pipeline->seatedDevices() : std::vector<std::string>{};
    if (computerRecords()) devices.emplace_back(ComputerCamera::id);
    return devices;
}

// Works out who sits where and tells the book at once, so the frame taps let new cameras through.
// The take itself is told on the seat queue, where making files may be slow.
void VantryRecorder::seatCameras() {
    RecorderSeat::Tiles tiles;
    if (auto model = vantry_.lock())
        for (const auto& d : model->devices()) tiles.emplace_back(d.id, d.name);
    PairingDesk* desk = env_.desk;
    RecorderSeat::NameSource name = [desk](const std::string& id) -> std::optional<std::string> {
        return desk ? desk->name(id) : std::nullopt;
    };
    RecorderSeat::Seats seats = seating_.update(recordingDevices(), tiles, name, env_.cameraClock());
    book_.seat(seats);
    // Every poll hands the take the whole map: it keeps the copies it holds
    // and tries a copy that could not be made again after its pause.
    if (seatWorkOut_) return;

    std::vector<std::string> gone;
    for (const auto& [id, seat] : takeSeats_)
        if (!seats.count(id)) gone.push_back(id);
    takeSeats_ = seats;
    seatWorkOut_ = true;
    std::weak_ptr<VantryRecorder> weak = weak_from_this();
    env_.seatQueue->async([take = take_, gone = std::move(gone), seats, weak, main = env_.main] {
        // Devices that left are unseated before the current ones are seated, in the same block, so
        // the take hears of both in a fixed order.
        for (const auto& id : gone) take->unseat(id);
        for (const auto& [id, seat] : seats) take->seat(id, seat.number, seat.tile);
        main->async([weak] {
            if (auto self = weak.lock()) self->seatWorkOut_ = false;
        });
    });
}

// Called only while a take exists. The set starts empty with each take, so the first poll reports
// microphones that were already off; later only a change is passed on.
void VantryRecorder::passMicsOff() {
    AudioBridge* hub = env_.hub ? env_.hub() : nullptr;
    if (!hub) return;
    std::set<std::string> off;
    for (const auto& m : hub->micsShown())
        if (!m.on) off.insert(m.id);
    if (off == micsOff_) return;
    micsOff_ = off;
    take_->setMicsOff(off);
}

int64_t VantryRecorder::roomMinutes(RecordChoice choice) const {
    // Asked for with a rate of 1, so the result is used as the number of free bytes.
    const int64_t freeBytes = MacTakeFolder::freeMinutes(folder_.root(), 1);
    int cameras = env_.pipeline ? int(env_.pipeline->seatedDevices().size()) : 0;
    if (auto model = vantry_.lock())
        for (const auto& d : model->devices())
            if (d.isComputer && d.cameraOn) ++cameras;
    return RecordDesk::roomMinutes(freeBytes, choice, cameras);
}

}  // namespace mirola
