#pragma once
// The one camera pipeline of the app: takes the newest picture of each phone
// and of the computer's own camera, decodes it once, composes it onto both
// virtual cameras' canvases (or composes the multi-camera program), holds it
// for lip-sync and feeds each virtual camera's sink stream while somebody may
// be watching that camera. Idle costs nothing: with no sink running and no
// recording or reader of the program, no picture is decoded or composed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CameraCore/Camera/CameraHAL.h"
#include "CameraCore/Camera/CameraSink.h"
#include "CameraCore/Camera/CameraStats.h"
#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/Camera/FailOpenWatcher.h"
#include "CameraCore/Camera/FeedPolicy.h"
#include "CameraCore/Camera/PictureHold.h"
#include "CameraCore/Camera/ProgramTapTimes.h"
#include "CameraCore/Link/FrameReceiver.h"
#include "CameraCore/Link/SenderGate.h"
#include "CameraCore/Vantry/VantryGeometry.h"
#include "CameraCore/Vantry/VantryInputs.h"
#include "CameraCore/Vantry/VantryScene.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Dispatch/WorkCrew.h"
#include "Platform/Pixels/Image.h"
#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class SerialQueue;

// The camera extension's installation state as the statistics print it: the
// installer's state word and, after a failure, its error code.
struct CameraActivation {
    std::string state = "unknown";
    std::optional<int64_t> errorCode;
    friend bool operator==(const CameraActivation&, const CameraActivation&) = default;
};

struct CameraPipelineConfig {
    uint16_t port = 8794;  // 0: any free port (tests)
    SenderGate gate = SenderGate::loopbackOnly();
    // Every state poll sees no camera device; a test switch.
    bool debugFailStateRead = false;
    // The landscape camera may carry an upright phone picture on 1080 x 1440.
    bool passThrough1440 = true;
    // None: "unknown" without an error code.
    std::function<CameraActivation()> activationProvider;
};

class CameraPipeline : public std::enable_shared_from_this<CameraPipeline> {
    struct Pass {};

public:
    static constexpr const char* framesQueueLabel = "orvanex.camera.frames";
    static constexpr const char* stateQueueLabel = "orvanex.camera.state";
    static constexpr double decideInterval = 0.05;
    static constexpr double programInterval = 1.0 / 30.0;
    // A program read this recently keeps the program composed.
    static constexpr double programReadKeeps = 1.0;
    static constexpr std::string_view localDevice = "this-computer";
    static constexpr PixelSize programCanvas{1920, 1080};

    enum class FeedKind { stopped, live, held, card };
    static std::string_view rawValue(FeedKind kind);

    struct Counters {
        int64_t decodes = 0;
        int64_t decodeFailures = 0;
        std::optional<double> decodeMs;
        std::optional<double> decodeMsAvg;
        std::optional<std::string> sourceSize;
        bool sinkRunning = false;
        FeedKind feed = FeedKind::stopped;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    struct WatcherReading {
        FailOpenWatcher watcher;
        std::optional<uint64_t> heartbeat;
        bool deviceListed = false;
        friend bool operator==(const WatcherReading&, const WatcherReading&) = default;
    };

    // One virtual camera's feed: its sink, canvas, lip-sync hold and the
    // keep-fed state. The frames-queue fields are touched only there.
    class DeviceFeed {
    public:
        using ComposeFn = std::function<PixelBufferRef(Compositor&, const Image&, const CameraPipelineConfig&)>;
        using CardFn = std::function<PixelBufferRef(Compositor&)>;

        DeviceFeed(std::string uid, std::shared_ptr<CameraSink> sink, bool needsListedDevice, ComposeFn compose,
                   CardFn makeCard);

        const std::string uid;
        const std::shared_ptr<CameraSink> sink;
        const bool needsListedDevice;
        const ComposeFn compose;
        const CardFn makeCard;

        Counters counters() const;
        WatcherReading reading() const;

    private:
        friend class CameraPipeline;
        mutable std::mutex lock_;
        WatcherReading reading_;
        Counters counters_;

        // frames queue
        FeedTracker tracker_;
        PixelBufferRef heldBuffer_;
        PixelBufferRef cardBuffer_;
        PictureHold<PixelBufferRef> pictureHold_;
        std::optional<double> sinkStartedAt_;

        // state queue
        std::optional<uint32_t> listenerDevice_;
        std::optional<uint64_t> listenerToken_;
    };

    struct Environment {
        CameraHAL hal;
        std::shared_ptr<Queue> frames;  // none: a serial queue framesQueueLabel
        std::shared_ptr<Queue> state;   // none: a serial queue stateQueueLabel
        std::shared_ptr<Queue> sinks;   // none: each sink makes its own
        ClockFn clock;                  // none: the camera clock
    };

    struct NewestFrame {
        FrameBody jpg;
        int64_t received = 0;
    };
    struct NewestPicture {
        FrameBody jpg;
        double at = 0;
    };
    struct LocalFrame {
        std::string device;
        std::shared_ptr<const PixelBuffer> buffer;
        double at = 0;
    };

    using FrameTap = std::function<void(const ReceivedFrame&)>;
    // A program picture and when the newest picture it was made from came
    // in (ProgramTapTimes), once per program tick.
    using ProgramTap = std::function<void(const PixelBufferRef&, double)>;
    using LocalFrameTap = std::function<void(const std::shared_ptr<const PixelBuffer>&, const std::string&, double)>;

    // The process's pipeline on the process's camera bus, made on first use
    // and never destroyed.
    static CameraPipeline& shared();
    // A separate pipeline (tests, benchmarks).
    static std::shared_ptr<CameraPipeline> make(Environment environment);
    CameraPipeline(Pass, Environment environment);
    ~CameraPipeline();
    CameraPipeline(const CameraPipeline&) = delete;
    CameraPipeline& operator=(const CameraPipeline&) = delete;

    // Starts the frame receiver, the queues' signals and timers. Once: a
    // second call does nothing.
    void start(const CameraPipelineConfig& config);
    // Stops for good, from a thread other than the pipeline's queues (the
    // app's quit): the frame port closes, the timers and listeners end, the
    // sinks let their cameras go, and the decode crew and every queue the
    // pipeline made are joined, the work already handed to them run first.
    // Readers answer as before start(); a later start() does nothing.
    void stop();
    bool isStarted() const;
    // The frame receiver's port once it listens.
    std::optional<uint16_t> framePort() const;

    // The computer's own camera.
    void localFrame(std::shared_ptr<const PixelBuffer> buffer, const std::string& device, double at);
    void clearLocal();

    // Readers, any thread.
    std::vector<std::string> seatedDevices() const;
    bool isStreaming() const;
    // What is left of the streaming window after the last picture (none
    // once it ran out, or while the pipeline is stopped).
    std::optional<double> streamingFor() const;
    std::optional<std::string> lastMount() const;
    NewestFrame newestFrame() const;
    std::map<std::string, NewestPicture> newestFrames() const;
    std::optional<LocalFrame> newestLocal() const;
    bool cameraWatched() const;

    // Source choice. `seated` in the order the phones started sending,
    // `frames` oldest first.
    static std::optional<std::string> singleSourceDevice(const VantryScene& scene,
                                                         const std::vector<std::string>& seated);
    static std::optional<ReceivedFrame> singleSource(const std::vector<ReceivedFrame>& frames, const VantryScene& scene,
                                                     const std::vector<std::string>& seated);
    static std::optional<std::string> mountTarget(const VantryScene& scene, const std::vector<std::string>& seated);
    static std::optional<ReceivedFrame> previewSource(const std::vector<ReceivedFrame>& frames,
                                                      const VantryScene& scene, const std::vector<std::string>& seated);
    static bool takesMount(const std::optional<std::string>& phone, const std::optional<std::string>& target);

    // Lip-sync delay wanted, seconds; clamped to 0...0.4 where it is used.
    double pictureHoldTarget() const;
    void setPictureHoldTarget(double seconds);

    // Multi-camera program.
    void setScene(const VantryScene& scene);
    VantryScene scene() const;
    bool vantryActive() const;
    // What the landscape camera shows of the program, or would show were it
    // watched: the composed program, and the "Phone not connected" card once
    // no scene camera sends. With one camera (no program) the card while its
    // picture does not come, else none: the reader shows that camera's own
    // picture. None before start.
    ImageRef program();

    // Recording taps and requests.
    FrameTap frameTap() const;
    void setFrameTap(FrameTap tap);
    ProgramTap programTap() const;
    void setProgramTap(ProgramTap tap);
    LocalFrameTap localFrameTap() const;
    void setLocalFrameTap(LocalFrameTap tap);
    bool keepComposing() const;
    void setKeepComposing(bool on);
    bool fullSize() const;
    void setFullSize(bool on);

    ReplyHeaders replyHeaders(const std::string& device) const;
    CameraStats statsSnapshot() const;

    // After a system wake: the listener and the sinks' bindings may be dead.
    void handleWake();

    DeviceFeed& landscape() { return *landscape_; }
    DeviceFeed& portrait() { return *portrait_; }
    SinkActivity activity() const;
    // Program pictures being decoded now, or waiting for their phone's
    // decode before them (tests wait for none).
    int programDecodesRunning() const { return programDecodesRunning_.load(); }

private:
    struct Running {
        std::shared_ptr<Receiver> receiver;
        CameraPipelineConfig config;
        std::shared_ptr<TimerSource> programTick;
        std::shared_ptr<TimerSource> decideTimer;
        std::shared_ptr<TimerSource> stateTimer;
    };
    struct SceneState {
        VantryScene scene;
        std::vector<VantryTile> tiles;
    };

    std::optional<Running> running() const;
    SceneState sceneState() const;
    // The timers, signals, receiver and listeners let go (stop(), the destructor).
    void quiet(std::optional<Running> run);

    // frames queue
    void drainFrame();
    void drainLocal();
    void decide();
    void composeProgram();
    std::optional<SceneState> activeScene(const Running& run);
    bool programWanted(double now) const;
    void decodeForProgram(const std::vector<ReceivedFrame>& frames, const SceneState& active);
    void startProgramDecode(const ReceivedFrame& frame, const std::vector<VantryTile>& tiles);
    void programDecoded(const ReceivedFrame& frame, const ImageRef& image, double seconds, uint64_t generation);
    void decodeNewlyTiled(const SceneState& active);
    void storeProgramPicture(const ImageRef& image, const ReceivedFrame& frame);
    void composeSoon(const SceneState& active);
    void composeIfChanged(const SceneState& active, double now, bool fromTick);
    void handToProgramTap(const PixelBufferRef& buffer, double now, bool newerComing = false);
    // Pictures were composed: the pools let go of what lies unused from then
    // on, also once nothing is composed any more (after a take, or when the
    // last reader left), and the memory goes back to the system.
    void sweepPoolsLater(double now);
    void sweepPools();
    std::vector<DeviceFeed*> servedFeeds(double pictureAt);
    void showOnFeeds(const std::vector<DeviceFeed*>& feeds, const Image& image, PixelSize source,
                     const CameraPipelineConfig& config, double t0, double t1);
    void show(const PixelBufferRef& buffer, DeviceFeed& feed, double ms, double finished);
    void send(const PixelBufferRef& buffer, DeviceFeed& feed, double now);
    void applyFeedDecision(DeviceFeed& feed, double now);
    void sinkStarted(DeviceFeed& feed, double now);
    void applyActivity(SinkActivity activity);
    static void countFailure(DeviceFeed& feed);
    bool localShownAlone() const;

    // Any queue: the decide step runs again, if it was parked.
    void wakeDecide();

    // state queue
    void pollState();
    void readState(DeviceFeed& feed, const std::optional<std::vector<CameraDevice>>& devices);
    // A state change of a listened device: its state alone is read.
    void readListened(DeviceFeed& feed, const mediaio::PropertyValue& carried);
    void observe(DeviceFeed& feed, bool listed, const std::optional<CameraState>& state);
    void rearmStatePoll();
    void registerListener(std::optional<uint32_t> device, DeviceFeed& feed);

    ImageRef programImageLocked();
    // The card the landscape camera shows when no phone sends, made once
    // while it is shown.
    PixelBufferRef cardLocked();
    // Any queue: a scene camera's picture, or with one camera the shown
    // one's, came within the time the camera holds a picture.
    bool sceneSends(const VantryScene& scene, double now) const;
    bool singleSends(double now) const;

    // The queues the pipeline made itself (none given), ended by stop();
    // made before the queues below, which may be among them.
    std::vector<std::shared_ptr<SerialQueue>> ownQueues_;
    const CameraHAL hal_;
    const std::shared_ptr<Queue> framesQueue_;
    const std::shared_ptr<Queue> stateQueue_;
    const ClockFn clock_;
    std::unique_ptr<DeviceFeed> landscape_;
    std::unique_ptr<DeviceFeed> portrait_;

    mutable std::mutex startLock_;
    std::optional<Running> running_;
    bool stopped_ = false;
    std::shared_ptr<Signal> localSignal_;
    std::shared_ptr<Signal> frameSignal_;
    std::vector<std::shared_ptr<TimerSource>> timers_;

    mutable std::mutex newestLock_;
    FrameBody newestBody_;
    int64_t newestCount_ = 0;
    std::map<std::string, NewestPicture> newestByDevice_;

    mutable std::mutex localLock_;
    std::optional<LocalFrame> localNewest_;

    mutable std::mutex activityLock_;
    SinkActivity activity_ = SinkActivity::none;

    mutable std::mutex sceneLock_;
    SceneState sceneState_;

    mutable std::mutex programLock_;
    PixelBufferRef programBuffer_;
    ImageRef programImage_;
    std::optional<double> programReadAt_;
    PixelBufferRef card_;
    ImageRef cardImage_;

    mutable std::mutex tapLock_;
    FrameTap frameTap_;
    ProgramTap programTap_;
    uint64_t programTapSet_ = 0;  // counts the program taps set, each with when
    double programTapSetAt_ = 0;
    LocalFrameTap localTap_;
    bool keepComposing_ = false;
    bool fullSize_ = false;

    mutable std::mutex holdLock_;
    double holdTarget_ = 0;

    // state queue
    bool statePollRelaxed_ = false;
    std::optional<uint64_t> devicesListener_;

    // frames queue
    bool decideParked_ = false;
    Compositor compositor_;
    // Each phone's program picture is decoded off this queue as it arrives:
    // one decode at a time per phone, and of the pictures that arrive
    // meanwhile only the newest waits.
    struct ProgramDecode {
        bool running = false;
        std::optional<ReceivedFrame> waiting;
    };
    std::map<std::string, ProgramDecode> programDecodes_;
    // The newest picture of each scene camera that no tile shows: decoded
    // only when a layout gives the camera a tile.
    std::map<std::string, ReceivedFrame> untiled_;
    uint64_t programGeneration_ = 0;  // a decode begun before the inputs were emptied is dropped
    std::atomic<int> programDecodesRunning_{0};
    std::unique_ptr<WorkCrew> decodeCrew_;  // made with the first program picture
    VantryInputs<ImageRef> vantryInputs_;
    bool vantryWasActive_ = false;
    double pendingDecodeSeconds_ = 0;
    std::optional<double> lastComposedAt_;
    bool composeSoonPending_ = false;
    // The program picture composed last: its number and when the newest
    // picture it was made from came in; and the times the tap hands on.
    uint64_t programComposed_ = 0;
    double programMadeFrom_ = 0;
    ProgramTapTimes programTapTimes_;
    uint64_t programTapTimed_ = 0;  // the tap (of programTapSet_) those times are for
    // Since when the program is composed: in its first moments, pictures on
    // their way are waited for before the card is shown.
    std::optional<double> composingSince_;
    // The pools are swept while they hold buffers, until this long after the
    // last picture composed (what a take's writers still hold comes back
    // within it).
    static constexpr double poolSweepEvery = PixelBufferPool::maxFreeAge + 0.5;
    static constexpr double poolSweepFor = 60.0;
    std::shared_ptr<TimerSource> poolSweep_;
    std::optional<double> poolSweepUntil_;
};

}  // namespace mirola
