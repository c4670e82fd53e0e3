#pragma once
// One recording of the multi-camera program: the composed program in one
// file and a copy of every recording camera in one file each, all with sound
// on one timeline. Pictures and sound arrive stamped on the camera clock and
// are placed on the host clock, the clock take files are timed on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "CameraCore/Link/ReceivedFrame.h"
#include "CameraCore/Takes/TakeFilePictures.h"
#include "CameraCore/Takes/TakeFolders.h"
#include "CameraCore/Takes/TakeWriter.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

// How long the sound of the pictures' last moment may still be on its way
// to a take: the playout delay (at most a second), and an allowance for a
// beat of the ring clock that runs late.
namespace TakeSoundTiming {
inline constexpr double allowance = 0.1;
inline constexpr double maxDelay = 1.0;
}  // namespace TakeSoundTiming

// Camera clock (CLOCK_BOOTTIME, counts through suspend) to host clock
// (CLOCK_MONOTONIC, what take files are timed on). The two drift apart by
// every suspend, so a time is moved by the difference of two readings taken
// together, never by a fixed offset.
namespace TakeClock {
// Host-clock nanoseconds.
using HostTime = int64_t;
inline constexpr int64_t timescale = 1'000'000'000;
using HostClockFn = std::function<HostTime()>;

HostTime hostNow();
inline double seconds(HostTime t) { return double(t) / double(timescale); }
HostTime ticks(double seconds);

struct Reading {
    double camera = 0;  // camera-clock seconds
    HostTime host = 0;
};
// A pair is good when both host readings around the camera reading lie
// within this; otherwise the narrowest of a few tries is taken.
inline constexpr HostTime narrowWindow = 50'000;
inline constexpr int readAttempts = 5;
Reading read(const std::function<double()>& camera, const HostClockFn& host);
Reading now();

HostTime hostTime(double tick, double cameraNow, HostTime hostNow);
inline HostTime hostTime(double tick, const Reading& reading) { return hostTime(tick, reading.camera, reading.host); }
HostTime hostTime(double tick);
}  // namespace TakeClock

// The sound timeline of a take: blocks that follow each other within the
// drift continue it sample by sample; a late block starts a new anchor; an
// early one is dropped. Sound never goes back over what is placed. The
// take's own silence, filled in where the sound stopped coming, and the
// sound on either side of it meet as a new start does, however closely they
// follow each other: they are not one sound.
struct TakeSoundTimeline {
    static constexpr int sampleRate = 48000;
    static constexpr double drift = 0.04;
    // How the last block placed (or dropped) met the sound before it.
    enum class Join { follows, anchored, dropped };

    std::optional<double> nextAt;  // camera clock
    double anchorAt = 0;
    TakeClock::HostTime anchorHost = 0;
    int64_t anchorSamples = 0;
    TakeClock::HostTime placedUntil = 0;
    Join join = Join::anchored;
    bool filled = false;  // the last block placed (or dropped) was filled silence

    // The host time of a block of `samples` heard at `at` (the take's own
    // silence when `silence`); none when it is dropped (or empty).
    std::optional<TakeClock::HostTime> place(size_t samples, double at, const TakeClock::Reading& reading,
                                             bool silence = false);
};

// One file's sound as the take's timeline places it. The last few samples of
// each block wait for the next one: where the timeline drops a block (the
// sound came early, as it does while the playout's delay grows) they are
// crossfaded into the end of the dropped block, which goes on into the next;
// where it starts anew they fade out and the new sound fades in. Nowhere are
// two sounds spliced together.
class TakeSoundSeam {
public:
    static constexpr int fadeSamples = 144;  // 3 ms
    struct Piece {
        std::vector<float> samples;
        TakeClock::HostTime at = 0;
    };
    // What to write of a block the timeline placed at `at` (none when it
    // dropped it) with the join it made.
    std::vector<Piece> add(std::span<const float> block, std::optional<TakeClock::HostTime> at,
                           TakeSoundTimeline::Join join);
    // What still waits, as it is.
    std::optional<Piece> flush();

private:
    std::vector<float> held_;
    TakeClock::HostTime heldAt_ = 0;
};

// Times of the 10 ms blocks of silence that fill a pause in the sound.
namespace TakeSilence {
inline constexpr double block = 0.01;
inline constexpr int blockSamples = 480;
inline constexpr double longestFill = 1.0;
inline constexpr double lastFill = 0.1;
std::vector<double> blockTimes(double now, double lastSoundCall, double soundBehind, std::optional<double> nextAt,
                               double silenceAfter);
}  // namespace TakeSilence

class VantryTake : public std::enable_shared_from_this<VantryTake> {
    struct Pass {};

public:
    // Pictures of one copy waiting for conversion: a new one is queued while
    // at most this many wait.
    static constexpr int maxWaiting = 3;
    // No picture of a phone for this long, while the take heard from the
    // rest of the computer, is the phone's own silence; pictures it then
    // sends at once are let go as its own loss for as long again.
    static constexpr double phoneSilentAfter = 1.0;
    static constexpr double soundDrift = TakeSoundTimeline::drift;
    static constexpr double seatRetryAfter = 1.0;
    static constexpr double silenceAfter = 0.25;
    static constexpr double copyStartAfter = 2.0;
    static constexpr int fullEdge = 1920;
    static constexpr int fullShortEdge = 1080;
    static constexpr int maxSoundWaiting = 300;
    static constexpr int sampleRate = TakeSoundTimeline::sampleRate;
    static constexpr double silenceEvery = 0.1;
    static constexpr double finishTimeout = 30.0;

    // The sound of each phone by device id, one block per tick like the mix.
    using SoundParts = std::map<std::string, std::vector<float>>;
    using Delivered = std::function<void(std::vector<std::filesystem::path>)>;

    // Clocks and sinks for tests; the real ones when unset.
    struct Options {
        ClockFn cameraClock;
        TakeClock::HostClockFn hostClock;
        MediaWriterFactory factory;
    };

    struct Made {
        std::shared_ptr<VantryTake> take;
        std::error_code error;  // the take folder, the program's parts folder or its writer could not be made
    };
    // Makes the take folder and, unless cameras only, the program writer;
    // starts filling silence. On failure, folders it made empty are removed.
    static Made make(RecordChoice choice, std::chrono::system_clock::time_point start, const MacTakeFolder& folder,
                     Options options = {});

    VantryTake(Pass, RecordChoice choice, std::chrono::system_clock::time_point start, const MacTakeFolder& folder,
               Options options);
    ~VantryTake();
    VantryTake(const VantryTake&) = delete;
    VantryTake& operator=(const VantryTake&) = delete;

    RecordChoice choice() const { return choice_; }
    const std::filesystem::path& folderURL() const { return folderURL_; }
    const TakeName& name() const { return name_; }
    const std::string& programFile() const { return programFile_; }

    // Feeds, from any thread; times are camera-clock seconds.
    // A composed program picture (BGRA).
    void program(const std::shared_ptr<const PixelBuffer>& buffer, double at);
    // A received phone picture: its JPEG body, receivedAt and device.
    void frame(const ReceivedFrame& frame);
    // A picture of the computer's own camera (BGRA).
    void localFrame(const std::shared_ptr<const PixelBuffer>& buffer, const std::string& device, double at);
    // One block of the mix, the same tick of each phone's own sound, and
    // when its first sample reached the computer: the sound is placed by
    // its arrival, as pictures are by theirs.
    void sound(const std::vector<float>& mix, const SoundParts& parts, double at);

    // Starts the copy of a device, named by its camera number and tile; a
    // device already held (or being seated) is left as it is, and one whose
    // copy could not be made is tried again no sooner than seatRetryAfter.
    void seat(const std::string& device, int number, const std::string& tile);
    // Ends a device's copy; its file is finished now and delivered at stop.
    void unseat(const std::string& device);
    // The pictures end at `at` (the recorder took its taps away): the files
    // should have had pictures until then. Without it a file ends with its
    // last picture.
    void endPictures(double at);
    // Devices whose own sound is replaced by silence in their copies.
    void setMicsOff(std::set<std::string> devices);

    // Stops once: finishes every file and delivers it, program first, then
    // the copies in seating order. `done` runs on the take's delivery thread;
    // a later call gets the same files once delivery ended.
    void stop(Delivered done);

    // From any thread.
    bool full();
    int failures() const;
    int64_t framesRefused() const;
    // Every picture that did not reach its file, in all files.
    int64_t framesDropped() const;
    // Each file's pictures: the program's, then the copies' in seating order.
    // A file's rate is the program's, or the one its phone makes pictures
    // at (at most the camera's); its time runs from its first picture to
    // the end of the pictures, or to its unseating.
    std::vector<TakeFilePictures> pictures() const;
    int64_t framesUndecodable() const;
    int64_t soundDropped() const;
    // After delivery: the errno of the first part that could not be moved
    // out of its parts folder (where it stays), else 0.
    int unmoved() const;

    // How a copy decides to start writing: at once for a full-size picture
    // or a change of size, else copyStartAfter after seating.
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    struct Opening {
        double seatedAt = 0;
        std::optional<Size> firstSize;
        bool open = false;
        bool opens(Size size, double at);
    };

private:
    struct Copy;
    using Conversion = std::function<std::optional<VideoFrame>(Copy&)>;
    using Parts = std::shared_future<std::vector<std::string>>;

    void startSilence();
    double cameraNow() const { return cameraClock_(); }
    TakeClock::Reading reading() const;
    // ownTime: when the sender made the picture, on its own clock.
    void take(const std::string& device, double at, double ownTime, Conversion convert);
    // Under the lock: the take heard from the computer at `at` (a picture,
    // a sound block); a pause of everything is the computer standing still.
    void heardAt(double at);
    void place(std::shared_ptr<const std::vector<float>> mix, std::shared_ptr<const SoundParts> parts, double at,
               const TakeClock::Reading& reading);
    // Writes what every sound seam still holds (take's queue).
    void flushSound();
    void fillSilence();
    Parts finishing(const std::shared_ptr<Copy>& copy, bool afterQueuedSound);
    std::vector<std::filesystem::path> finishAndDeliver(std::vector<std::shared_ptr<Copy>> copies);
    std::vector<std::filesystem::path> deliver(const Parts& parts, const std::string& from, const TakeWriter& writer,
                                               const std::string& file);
    std::optional<TakeWriter::Made> makeWriter(const std::filesystem::path& folder, const std::string& name,
                                               TakeSettings settings, std::error_code& error) const;

    const RecordChoice choice_;
    const ClockFn cameraClock_;
    const TakeClock::HostClockFn hostClock_;
    const MediaWriterFactory factory_;
    const MacTakeFolder folder_;
    const TakeName name_;
    std::filesystem::path folderURL_;
    std::vector<MetadataItem> metadata_;
    std::string programFile_;
    std::shared_ptr<TakeWriter> programWriter_;
    const std::shared_ptr<Queue> queue_;
    std::shared_ptr<TimerSource> silence_;

    // On queue_ only.
    TakeSoundTimeline timeline_;
    TakeSoundSeam programSeam_;
    std::map<std::shared_ptr<Copy>, TakeSoundSeam> copySeams_;

    mutable std::mutex lock_;
    bool stopped_ = false;
    std::optional<std::shared_future<std::vector<std::filesystem::path>>> stopping_;
    std::map<std::string, std::shared_ptr<Copy>> seated_;
    std::vector<std::shared_ptr<Copy>> copies_;
    std::map<std::string, int> seatings_;
    std::set<std::string> seating_;
    std::set<std::string> unseatedWhileSeating_;
    std::map<std::string, double> seatFailedAt_;
    double lastSoundCall_ = 0;
    double soundBehind_ = 0;
    std::optional<double> lastHeard_;
    std::pair<double, double> stoodStill_{0, 0};  // the last time nothing came, from and until
    // When the take began and the pictures ended; the program's first and
    // last picture and how many came in each second from the beginning.
    double origin_ = 0;
    std::optional<double> picturesEnd_;
    std::optional<double> programFirst_;
    double programLast_ = 0;
    std::vector<int> programPerSecond_;
    bool full_ = false;
    int64_t framesRefused_ = 0;
    int64_t programDropped_ = 0;
    int64_t framesUndecodable_ = 0;
    int64_t soundDropped_ = 0;
    int unmoved_ = 0;
    int soundWaiting_ = 0;
    std::set<std::string> micsOff_;
    std::shared_ptr<Queue> deliveryQueue_;
};

}  // namespace mirola
