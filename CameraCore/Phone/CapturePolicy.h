#pragma once
// The phone's decisions around its camera and what it sends: capture and
// send rates under pressure, restarts after interruptions, the preview's
// turn, the mount code reported, one picture waiting behind the upload, the
// send format and bit rate, and how far a picture is scaled down.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

enum class CaptureAction { none, restart };

namespace CapturePolicy {
inline constexpr int pressureCappedFPS = 15;
enum class CodeReading { metadata, frames };

// The system's thermal state as its raw value: 0 nominal, 1 fair, 2 serious,
// 3 critical.
std::string_view thermalName(int thermalState);
bool underPressure(std::string_view pressure);
int captureFPS(int wanted, std::string_view pressure);
bool sendsFrame(double sinceLastSend, std::string_view pressure);
int previewAngle(double sendAngle, double bufferAngle);
CaptureAction afterInterruptionEnded(bool captureWanted, bool sessionRunning);
CaptureAction afterRuntimeError(bool captureWanted);
double restartDelay(int attempt);
bool camWantedAfterAnswer(bool granted, bool askedByOwner, bool saved);
bool holdsDisplayAwake(bool setting, bool cameraOn, bool micOn);
bool sendsPicture(bool toMac, bool joinedHost);
CodeReading codeReading(bool readerAdded, bool qrAvailable);
bool readsCodeInFrame(double sinceLastRead);
}  // namespace CapturePolicy

namespace MountPolicy {
inline constexpr std::string_view defaultUpright = "pu";
inline constexpr std::string_view defaultSideways = "lr";
std::string flipped(std::string_view mount);
std::string current(const std::optional<std::string>& saved);
std::string upright(const std::optional<std::string>& remembered, const std::optional<std::string>& saved);
std::string sideways(const std::optional<std::string>& remembered, const std::optional<std::string>& saved);
}  // namespace MountPolicy

// One upload at a time and at most one item waiting behind it: a newer
// item replaces the waiting one.
template <class Item>
struct UploadSlots {
    bool uploading = false;
    std::optional<Item> waiting;

    bool hasWaiting() const { return waiting.has_value(); }
    std::optional<Item> offer(Item item) {
        if (!uploading) {
            uploading = true;
            return item;
        }
        waiting = std::move(item);
        return std::nullopt;
    }
    std::optional<Item> finished() {
        if (waiting) {
            std::optional<Item> next = std::move(waiting);
            waiting.reset();
            return next;
        }
        uploading = false;
        return std::nullopt;
    }
    void dropWaiting() { waiting.reset(); }
};

enum class SendFormat { jpeg, h264 };

namespace SendFormats {
SendFormat choose(bool hostTakesH264, bool overCable);
int64_t h264Bitrate(int64_t maxEdge);
}  // namespace SendFormats

namespace SendSize {
inline constexpr std::string_view reducedChoice = "hd720";
// The factor for both sides: never up, within the full or reduced caps, and
// within the edge the host asked for.
double scale(double width, double height, std::string_view choice, std::string_view pressure,
             std::optional<double> maxEdge);
}  // namespace SendSize

enum class VideoPath { obs, ext };

namespace VideoPaths {
inline constexpr VideoPath current = VideoPath::ext;
std::optional<VideoPath> fromRawValue(std::string_view raw);
std::string_view rawValue(VideoPath path);
VideoPath resolve(const std::optional<std::string>& raw);
}  // namespace VideoPaths

}  // namespace mirola
