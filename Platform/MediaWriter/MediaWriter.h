#pragma once
// The part sink of a take: one movie file with one H.264 picture track and
// one AAC sound track, written fragment by fragment so that a file cut short
// keeps every closed fragment. The take writer drives it through this
// interface; FFmpegMediaWriter is the real one, tests put a fake in its place.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

// An error as the sink saw it: its domain and code, words for the log, and
// what lay under it (a failed write below a failed mux step).
struct MediaError {
    enum class Domain { posix, ffmpeg, writer };
    Domain domain = Domain::writer;
    int code = 0;
    std::string text;
    std::shared_ptr<const MediaError> underlying;

    static MediaError posix(int errnoValue, std::string_view what = {});
    // An FFmpeg return code, with the errno beneath it where a write set one.
    static MediaError ffmpeg(int code, std::string_view what, int lastErrno = 0);
    std::string describe() const;
    // The disk (or the user's quota) is full, here or underneath.
    bool outOfRoom() const;
};

enum class MediaContainer { mp4, mov };

// Identifiers of metadata that a sink knows how to store.
namespace mediameta {
inline constexpr std::string_view creationDate = "common/creationDate";
}
struct MetadataItem {
    std::string identifier;
    std::string value;
};

// How pictures arrive at the encoder.
enum class PictureLayout { bgra, nv12 };

struct VideoEncodeSettings {
    int width = 0;
    int height = 0;
    PictureLayout layout = PictureLayout::bgra;
    int64_t bitRate = 0;
    int fps = 30;
    double maxKeyInterval = 2.0;
};

// Pictures that arrive encoded: the avcC record and the size it describes.
struct VideoPassthroughFormat {
    std::vector<uint8_t> avcC;
    int width = 0;
    int height = 0;
};

struct SoundSettings {
    int sampleRate = 0;
    int channels = 0;
    int64_t bitRate = 0;
};

struct MediaWriterSettings {
    MediaContainer container = MediaContainer::mp4;
    double fragmentSeconds = 2.0;
    std::vector<MetadataItem> metadata;
    // Exactly one of the two is set.
    std::optional<VideoEncodeSettings> encode;
    std::optional<VideoPassthroughFormat> passthrough;
    SoundSettings sound;
};

// One uncompressed picture. Planes point into memory that `keep` holds alive;
// BGRA has one plane, NV12 two (luma, interleaved chroma).
struct VideoFrame {
    PictureLayout layout = PictureLayout::bgra;
    int width = 0;
    int height = 0;
    const uint8_t* planes[2] = {nullptr, nullptr};
    int strides[2] = {0, 0};
    std::shared_ptr<const void> keep;
};

// One encoded picture, its units already length-prefixed (4 bytes each).
struct EncodedPicture {
    std::shared_ptr<const std::vector<uint8_t>> data;
    bool keyframe = false;
};

// A block of float sound, channels interleaved.
struct SoundBlock {
    std::shared_ptr<const std::vector<float>> samples;
    int sampleRate = 0;
    int channels = 0;
    size_t frames() const { return channels > 0 && samples ? samples->size() / size_t(channels) : 0; }
};

// FFmpeg's own lines stay out of the log: every failure reaches the caller
// as a MediaError and is logged there once, in our words.
void quietMediaLog();

enum class MediaWriterStatus { unknown, writing, completed, failed, cancelled };

// Presentation times are host-clock seconds; the session starts at the time
// given to startWriting, earlier samples are dropped. Appends never wait for
// the disk or the encoder: readiness says whether more is taken now.
class MediaWriter {
public:
    virtual ~MediaWriter() = default;

    // Opens the encoders and writes the file's header. False with error() set
    // on failure.
    virtual bool startWriting(double sessionStart) = 0;
    virtual bool readyForVideo() const = 0;
    virtual bool readyForSound() const = 0;
    virtual bool appendVideo(const VideoFrame& frame, double time) = 0;
    virtual bool appendPicture(const EncodedPicture& picture, double time) = 0;
    virtual bool appendSound(const SoundBlock& block, double time) = 0;
    virtual MediaWriterStatus status() const = 0;
    virtual std::optional<MediaError> error() const = 0;
    // Writes what is pending and closes the file; done runs once, on any thread.
    virtual void finish(std::function<void()> done) = 0;
    // Stops at once; pending work is dropped and the file is closed as it is.
    virtual void cancel() = 0;
    // The file is closed and nothing will touch it again.
    virtual bool closed() const = 0;
};

struct MediaWriterResult {
    std::unique_ptr<MediaWriter> writer;
    std::optional<MediaError> error;
};

// Creates the file (it must not exist yet) and checks the settings.
using MediaWriterFactory = std::function<MediaWriterResult(const std::string& path, const MediaWriterSettings&)>;

}  // namespace mirola
