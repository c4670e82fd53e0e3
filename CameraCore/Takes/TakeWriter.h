#pragma once
// One file of a take (the program, or one camera's copy), written as a chain
// of part files. A part ends when the picture size changes, when its sink
// fails, or when nothing could be written for 3 s; the file goes on in a new
// part that starts with the next block of sound. Parts are fragmented every
// 2 s, so a part cut short keeps its whole fragments and is cut back to them
// before delivery.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CameraCore/Takes/FinishSignal.h"
#include "CameraCore/Takes/H264Units.h"
#include "CameraCore/Takes/TakeSettings.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

enum class TakeVideo { encode, passthrough };

class TakeWriter : public std::enable_shared_from_this<TakeWriter> {
    struct Pass {};

public:
    static constexpr double stallAfter = 3.0;
    static constexpr double retryAfter = 1.0;
    static constexpr double gapAfter = 1.0;
    static constexpr double holdAtMost = 2.5;
    static constexpr size_t holdAtMostUnits = 120;
    // Writers given up after a stall whose thread has not yet let go of its
    // file; while this many are alive no new part starts, so a hung disk
    // cannot pile up threads and buffers.
    static constexpr size_t maxAbandonedAlive = 3;
    // How long delivery waits for given-up writers to close their files.
    static constexpr double closeWait = 2.0;

    struct Config {
        std::string firstPart;
        TakeSettings settings;
        double finishTimeout = 30.0;
        TakeVideo video = TakeVideo::encode;
        std::vector<MetadataItem> metadata;
        std::function<void(bool)> onWritingChange;
        MediaWriterFactory factory;        // the real FFmpeg sink when unset
        std::shared_ptr<Queue> queue;      // a new "ex.mirola.take" queue when unset
        ClockFn clock;                     // the camera clock when unset
    };

    enum class MakeError { unsupportedScheme, fileExists, noPermission };
    struct Made {
        std::shared_ptr<TakeWriter> writer;
        std::optional<MakeError> error;
        std::string path;  // the first part the error is about
    };
    // Creates no file.
    static Made make(Config config);

    TakeWriter(Pass, Config config);
    ~TakeWriter();
    TakeWriter(const TakeWriter&) = delete;
    TakeWriter& operator=(const TakeWriter&) = delete;

    // Each reads the clock here as the arrival time and works on the queue.
    void appendVideo(VideoFrame frame, double time);  // encode mode only
    void appendSound(SoundBlock block, double time);
    void appendAccessUnit(std::shared_ptr<const Bytes> accessUnit, bool keyframe, double time);  // pass-through only

    // Finishes the open part and answers, on the queue, with the parts to
    // deliver in order. Later appends are ignored.
    void finish(std::function<void(std::vector<std::string>)> done);

    // The file's pictures: kept went into a part; dropped were handed to the
    // writer and did not (the encoder was full, no part was open, too early
    // or out of order, held for a part that never came).
    struct Pictures {
        int64_t kept = 0;
        int64_t dropped = 0;
    };
    Pictures pictures() const;

    int failures() const;
    bool outOfRoom() const;
    bool finishTimedOut() const;
    // A writer given up after a stall still held one of the parts when the
    // file finished: that part was left out, and it stays as it is until its
    // writer lets go of it (the launch sweep of a later run delivers it).
    bool partHeld() const;
    // Whether the part being written has room for a picture now (true while
    // none is open: the writer holds pictures then). From any thread: a
    // camera copy decodes no picture that would only be dropped here.
    bool picturesWanted() const;
    const std::string& firstPartURL() const { return config_.firstPart; }
    const std::shared_ptr<Queue>& queue() const { return queue_; }

    static bool isOutOfRoom(const std::optional<MediaError>& error);
    // Canonical path string, equal for every spelling of one file whether it
    // exists yet or not.
    static std::string key(const std::string& path);
    // "<stem> part <n>.<ext>" beside the first part; n = 1 is the first part.
    static std::string partPath(const std::string& firstPart, int number);

private:
    struct Picture {
        VideoFrame frame;
        EncodedPicture encoded;
        double time = 0;
    };
    struct PictureFormat {
        int width = 0;
        int height = 0;
        PictureLayout layout = PictureLayout::bgra;
        std::optional<H264Format> h264;
    };
    struct SoundFormat {
        int sampleRate = 0;
        int channels = 0;
    };
    struct PartWriter {
        std::unique_ptr<MediaWriter> sink;
        std::string path;
    };
    struct Closing {
        PartWriter part;
        std::shared_ptr<FinishSignal> signal;
    };
    using Late = std::shared_ptr<std::set<std::string>>;
    using Done = std::function<void(std::vector<std::string>)>;

    double now() const { return clock_(); }
    void arrived(double arrival);
    void offered();
    void onVideo(const VideoFrame& frame, double time, double arrival);
    void onSound(const SoundBlock& block, double time, double arrival);
    void onAccessUnit(const Bytes& accessUnit, bool keyframe, double time, double arrival);
    bool inputs(double at, bool startingOnSound);
    bool appendPicture(const Picture& picture);
    bool appendBlock(const SoundBlock& block, double time);
    void startPart(double at);
    void partFailed(PartWriter part, bool abandonedAfterStall);
    void closePart();
    void closedPartFailed(const PartWriter& part);
    void note(bool took);
    void checkOpenFailed();
    bool removePart(const std::string& path);
    void finishClosing(size_t index, double start, Late late, Done done);
    void deliverable(Late late, double waitUntil, Done done);
    MediaWriterSettings partSettings() const;
    void setOutOfRoom(bool value);

    const Config config_;
    const std::shared_ptr<Queue> queue_;
    const ClockFn clock_;
    const MediaWriterFactory factory_;

    // On the queue only.
    std::optional<PartWriter> open_;
    std::optional<PictureFormat> videoFormat_;
    std::optional<SoundFormat> audioFormat_;
    std::optional<double> lastVideo_;
    std::optional<double> lastAudio_;
    std::vector<Bytes> parameterSets_;
    std::vector<Picture> held_;
    bool needsKeyframe_ = true;
    std::optional<double> lastArrival_;
    std::vector<Closing> closing_;
    std::vector<std::string> parts_;
    std::set<std::string> broken_;
    std::optional<double> failedAt_;
    double partStartedAt_ = 0;
    double partStart_ = 0;  // media time the open part starts at
    int partTook_ = 0;
    std::optional<double> lastTaken_;
    bool stalled_ = false;
    void showOpenSink();
    // Writers of failed or abandoned parts, kept until their file is closed.
    std::vector<PartWriter> retired_;
    std::set<const MediaWriter*> abandoned_;
    std::optional<PartWriter> finishing_;
    bool finished_ = false;
    // Pictures taken into each part, by its path: a part left out at
    // delivery takes its pictures from the kept to the dropped.
    std::map<std::string, int64_t> partPictures_;
    // Numbers passed over because a file of that name could not be removed
    // or already existed.
    int skipped_ = 0;

    mutable std::mutex stateLock_;
    int failures_ = 0;
    bool finishTimedOut_ = false;
    bool outOfRoom_ = false;
    bool partHeld_ = false;
    int64_t picturesOffered_ = 0;
    int64_t picturesKept_ = 0;
    // open_'s sink, for picturesWanted; cleared before open_ lets go of it.
    MediaWriter* openSink_ = nullptr;

    const std::shared_ptr<FinishSignal> lastFinished_ = std::make_shared<FinishSignal>();
};

}  // namespace mirola
