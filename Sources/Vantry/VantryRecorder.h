#pragma once
// The app's one take recorder, on the main thread. It starts and stops takes
// of the multi-camera program, connects the camera pipeline's recording taps
// and the microphone hub's sound tap to the running take, keeps the take's
// camera copies in step with the devices that send, books the take for
// phones, keeps the computer awake while it records, delivers the finished
// take in the background and reports the outcome. At launch it delivers what
// an earlier run left in the take folders; at quit the shell waits for the
// running take through it.
//
// Readers (the window, the record views, the remote desk, the panel) call the
// getters on the main thread and register with `observers` to hear of changes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "CameraCore/Link/ReceivedFrame.h"
#include "CameraCore/Mic/Hub/SoundTapSlot.h"
#include "CameraCore/Takes/RecordOrders.h"
#include "CameraCore/Takes/TakeFolders.h"
#include "CameraCore/Takes/TakeFilePictures.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Pixels/PixelBuffer.h"
#include "Sources/Vantry/Observers.h"

namespace mirola {

class AudioBridge;
class CameraPipeline;
class PairingDesk;
class SerialQueue;
class VantryModel;
class VantryTake;

// Why a take did not end as saved.
struct RecordFailure {
    // keptInParts: a file is still being written (the next launch delivers
    // it); notMoved: a finished file could not be moved out of the parts
    // folder, which a later launch may not mend either.
    enum class Kind { keptInParts, notMoved, diskFull, noFolder, nothingRecorded, tooBusy };
    Kind kind = Kind::nothingRecorded;
    // keptInParts, tooBusy: the take folder; notMoved: its ".parts" folder,
    // where the files are; diskFull: the take folder, or none when it stayed
    // empty and was removed.
    std::optional<std::filesystem::path> folder;
    // tooBusy: the base names of the files that lost over a tenth of their
    // pictures, the program first.
    std::vector<std::string> files;
    // notMoved: why, as the system words it.
    std::string why;

    static RecordFailure keptInParts(std::filesystem::path folder) { return {Kind::keptInParts, std::move(folder), {}, {}}; }
    static RecordFailure notMoved(std::filesystem::path parts, std::string why) {
        return {Kind::notMoved, std::move(parts), {}, std::move(why)};
    }
    static RecordFailure diskFull(std::optional<std::filesystem::path> folder) {
        return {Kind::diskFull, std::move(folder), {}, {}};
    }
    static RecordFailure noFolder() { return {Kind::noFolder, std::nullopt, {}, {}}; }
    static RecordFailure nothingRecorded() { return {Kind::nothingRecorded, std::nullopt, {}, {}}; }
    // Saved, but some files are short of many pictures.
    static RecordFailure tooBusy(std::filesystem::path folder, std::vector<std::string> files) {
        return {Kind::tooBusy, std::move(folder), std::move(files), {}};
    }
    bool operator==(const RecordFailure&) const = default;
};

struct RecorderState {
    enum class Kind { idle, recording, saving, saved, failed };
    using Date = std::chrono::system_clock::time_point;

    Kind kind = Kind::idle;
    Date since{};                   // recording: the take's start
    std::filesystem::path folder;   // saved: the take folder
    std::optional<RecordFailure> failure;  // failed

    static RecorderState idle() { return {}; }
    static RecorderState recording(Date since) { return {Kind::recording, since, {}, std::nullopt}; }
    static RecorderState saving() { return {Kind::saving, {}, {}, std::nullopt}; }
    static RecorderState saved(std::filesystem::path folder) { return {Kind::saved, {}, std::move(folder), std::nullopt}; }
    static RecorderState failed(RecordFailure why) { return {Kind::failed, {}, {}, std::move(why)}; }
    bool isRecording() const { return kind == Kind::recording; }
    bool operator==(const RecorderState&) const = default;
};

// The microphone road's playout delay as last read on the main thread: how
// long the sound tap stays after the pictures end.
class PlayoutDelayBox {
public:
    double get() const {
        std::lock_guard g(lock_);
        return stored_;
    }
    void set(double seconds) {
        std::lock_guard g(lock_);
        stored_ = seconds;
    }

private:
    mutable std::mutex lock_;
    double stored_ = 0;
};

// What the recorder asks of a running take. The app's takes are VantryTakes;
// the seam lets a test hold a take in a state a real disk will not give.
class RecorderTake {
public:
    struct Counts {
        int64_t failures = 0, framesRefused = 0, framesDropped = 0, framesUndecodable = 0, soundDropped = 0;
        std::vector<TakeFilePictures> files;
        int unmoved = 0;  // the errno of a part left in its parts folder by a failed move
    };
    using Files = std::vector<std::filesystem::path>;

    virtual ~RecorderTake() = default;
    virtual std::filesystem::path folder() const = 0;
    // Taps, from the threads that produce pictures and sound.
    virtual void program(const PixelBufferRef& picture, double at) = 0;
    virtual void frame(const ReceivedFrame& frame) = 0;
    virtual void localFrame(const std::shared_ptr<const PixelBuffer>& picture, const std::string& device, double at) = 0;
    virtual void sound(const std::vector<float>& mix, const LaneBlocks& parts, double reachedAt) = 0;
    // The seat queue.
    virtual void seat(const std::string& device, int number, const std::string& tile) = 0;
    virtual void unseat(const std::string& device) = 0;
    // The main thread.
    // The taps were taken away at `at` (camera clock): no picture comes after it.
    virtual void endPictures(double /*at*/) {}
    virtual void setMicsOff(const std::set<std::string>& devices) = 0;
    virtual bool full() = 0;
    virtual Counts counts() = 0;
    // Finishes and delivers every file once; `done` gets the delivered
    // files, on any thread.
    virtual void stop(std::function<void(Files)> done) = 0;
};

// The recorder's view of a VantryTake: what the app records through, and
// what a test that times a real take on its own clock wraps too.
std::shared_ptr<RecorderTake> recorderTakeOf(std::shared_ptr<VantryTake> take);

class VantryRecorder : public std::enable_shared_from_this<VantryRecorder> {
    struct Pass {};

public:
    static constexpr double pollInterval = 0.25;
    // How long after a take is let go the memory it freed goes back.
    static constexpr double giveBackAfter = 2.0;
    static constexpr const char* seatQueueLabel = "ex.mirola.mac.recorder.seats";
    static constexpr const char* awakeReason = "Recording a Vantry take";

    using Date = RecorderState::Date;
    // Makes a take folder and its writers; none with `error` set when that fails.
    using TakeMaker = std::function<std::shared_ptr<RecorderTake>(RecordChoice, Date, const MacTakeFolder&,
                                                                  std::error_code& error)>;
    struct AwakeHold {
        virtual ~AwakeHold() = default;
    };

    struct Environment {
        std::shared_ptr<Queue> main;
        std::shared_ptr<CameraPipeline> pipeline;
        std::function<AudioBridge*()> hub;          // none before (or without) one
        std::shared_ptr<SoundTapSlot> soundTapSlot; // the slot the hub's ring clock calls
        RecorderBook* book = nullptr;               // the process's book when none
        PairingDesk* desk = nullptr;                // paired phones' names; none: no names
        std::filesystem::path root;                 // takesRoot() when empty
        std::shared_ptr<Queue> seatQueue;           // a new seatQueueLabel queue when none
        std::shared_ptr<Queue> background;          // making takes, the sweep and the keep-awake hold
        std::shared_ptr<Queue> stopping;            // where a stopped take waits for its last sound
        // Keeps the computer awake until the hold goes; may block up to a
        // second, so it runs on `background`. logind's "sleep:idle" when none.
        std::function<std::unique_ptr<AwakeHold>(const std::string& why)> keepAwake;
        TakeMaker makeTake;                         // a VantryTake when none
        ClockFn cameraClock;                        // camera clock when none
        std::function<Date()> wall;                 // system clock when none
    };

    static std::shared_ptr<VantryRecorder> create(Environment environment);
    VantryRecorder(Pass, Environment environment);
    ~VantryRecorder();

    // Binds the recorder to the window model, sweeps the take folders and
    // starts the 0.25 s poll. Once: later calls do nothing.
    void attach(std::shared_ptr<VantryModel> model);

    // Starts a take when allowed; silent when not. The take records from
    // here on; its folder and writers are made on the background queue, and
    // a folder that cannot be made turns the state to failed then.
    void start(RecordChoice choice);
    // Stops the running take, or the one being made once it is; silent when
    // none runs.
    void stop();

    // Published values.
    const RecorderState& state() const { return state_; }
    const std::map<std::string, TileMark>& marks() const { return marks_; }
    bool canRecord() const { return canRecord_; }
    Observers observers;

    // A take runs or is being made.
    bool hasTake() const { return take_ != nullptr || starting_; }
    // A take is being delivered, or will be once it is made.
    bool hasDelivery() const { return delivering_ || (starting_ && stopOnceMade_); }
    // Whole minutes of recording the disk holds for that choice now.
    int64_t roomMinutes(RecordChoice choice) const;
    // Waits for the running delivery, then calls `done` on the main thread.
    void finishForQuit(std::function<void()> done);
    // The app's quit, once the take is finished (main thread): the poll
    // ends, the keep-awake hold goes, and the queues the recorder made are
    // joined, the sweep of an earlier session's takes finishing first (or
    // let go after SerialQueue::exitWait; the next start sweeps again).
    void close();
    // A take runs or is being delivered; any thread.
    bool busy() const { return busy_.load(); }
    // The launch sweep is still delivering what an earlier run left.
    bool sweeping() const { return sweeping_; }
    const MacTakeFolder& folder() const { return folder_; }

    void poll();
    // The poll stopped: no take, no delivery and no phone order left; the
    // model's changes and a start wake it.
    bool parked() const { return parked_; }

private:
    bool quiet() const;
    void keepPolling(bool quiet);
    void refreshCanRecord();
    void seatCameras();
    void passMicsOff();
    // What a delivered take left, read where it ended.
    struct Delivery {
        std::filesystem::path folder;
        RecorderTake::Counts counts;
        RecorderTake::Files files;
        bool partsLeft = false;  // its ".parts" folder is still there
        bool removed = false;    // it was empty and is gone
        static Delivery of(RecorderTake& take, RecorderTake::Files files);
    };
    void begin(std::shared_ptr<RecorderTake> take, RecordChoice choice, std::error_code error);
    void delivered(Delivery delivery);
    void finishWaiting();
    void updateBusy();
    double currentPlayoutDelay() const;
    std::vector<std::string> recordingDevices() const;
    bool computerRecords() const;
    template <typename T>
    void publish(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        observers.notify();
    }

    struct Awake;
    struct Running;

    Environment env_;
    // The queues create() and attach() made (none given), ended by close().
    std::vector<std::shared_ptr<SerialQueue>> ownQueues_;
    MacTakeFolder folder_;
    RecorderBook& book_;
    std::shared_ptr<PlayoutDelayBox> playoutDelay_ = std::make_shared<PlayoutDelayBox>();
    RecorderState state_;
    std::map<std::string, TileMark> marks_;
    bool canRecord_ = false;
    std::weak_ptr<VantryModel> vantry_;
    std::shared_ptr<TimerSource> timer_;
    std::shared_ptr<Signal> wake_;  // raised by the model's changes
    bool parked_ = false;
    std::shared_ptr<RecorderTake> take_;
    RecordChoice choice_ = preselectedChoice;
    bool starting_ = false;      // the take is being made
    bool stopOnceMade_ = false;  // stopped while it was being made
    bool delivering_ = false;
    std::vector<std::function<void()>> afterDelivery_;
    std::shared_ptr<Awake> awake_;
    RecorderSeat::Seats takeSeats_;
    bool seatWorkOut_ = false;
    RecorderSeating seating_;
    std::set<std::string> micsOff_;
    bool stoppedFull_ = false;
    bool sweeping_ = false;
    std::atomic<bool> busy_{false};
};

}  // namespace mirola
