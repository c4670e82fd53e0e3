#pragma once
// The worker of the FFmpeg part sink: the state its thread touches, the
// encoders, the muxer and the rules for fragments and key frames.
// FFmpegMediaWriter (the sink the take writer drives) queues work for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/MediaWriter/FFmpegMediaWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace mirola::ffmpegsink {

MediaError writerError(std::string text);

struct FrameJob {
    VideoFrame frame;
    double time;
};
struct PictureJob {
    EncodedPicture picture;
    double time;
};
struct SoundJob {
    SoundBlock block;
    double time;
};
struct FinishJob {
    std::function<void()> done;
};
using Job = std::variant<FrameJob, PictureJob, SoundJob, FinishJob>;

// Everything the worker thread touches. The thread holds it, so a sink that
// is dropped while the disk hangs leaves its thread to end on its own.
struct Core {
    Core(int fd, MediaWriterSettings settings, FFmpegWriterTuning tuning)
        : fd(fd), settings(std::move(settings)), tuning(std::move(tuning)) {}
    ~Core() { release(); }

    // Shared with callers.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    int pendingVideo = 0;
    int pendingSound = 0;
    // Since when the thread has been held in a write or seek of the file
    // (steady clock, nanoseconds; 0 while in none): a disk that hangs.
    std::atomic<int64_t> inFileSince{0};
    bool cancelRequested = false;
    std::atomic<MediaWriterStatus> status{MediaWriterStatus::unknown};
    std::optional<MediaError> error;
    std::atomic<bool> closed{false};

    // Worker's own (and the starter's, before the thread runs).
    int fd;
    const MediaWriterSettings settings;
    const FFmpegWriterTuning tuning;
    int lastErrno = 0;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* sound = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* soundStream = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* soundFrame = nullptr;
    double sessionStart = 0;
    int64_t lastVideoPts = -1;
    int64_t soundPosition = 0;              // samples handed to the track so far
    std::vector<std::vector<float>> carry;  // per channel, less than one encoder frame
    int64_t soundFramePts = 0;
    // Encoded pictures waiting for the sound's first packet (see mux).
    std::vector<AVPacket*> heldVideo;
    bool firstSoundMuxed = false;
    // Key frames and fragments (see keyDue and writePacket). Key frames are
    // counted from the last one, the first from the file's time 0.
    std::optional<int64_t> lastKeyPts;
    bool keyAsked = false;
    // The newest picture, not yet encoded: the next one's time says whether
    // it must be a key frame (see keyDue).
    AVFrame* heldFrame = nullptr;
    int64_t heldPts = -1;
    // The pictures converted for the encoder, recycled: one each picture
    // would ask the C library for megabytes 30 times a second, and its heap
    // then keeps that much free for the rest of the process.
    AVBufferPool* picturePool = nullptr;
    int pictureLines[4] = {0, 0, 0, 0};
    size_t pictureOffsets[4] = {0, 0, 0, 0};
    bool fragmentHasVideo = false;
    std::optional<double> fragmentSoundStart;
    // Where the sound muxed so far ends, in seconds on the file's timeline.
    std::optional<double> soundEnd;
    AVPacket* waitingPicture = nullptr;
    int64_t lastMuxedPictureInterval = 0;

    // Whether a block of sound is taken now (the caller holds the mutex).
    bool takesSound() const;
    void release();
    void fail(MediaError e);
    static int writePacket(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    std::optional<MediaError> openVideo();
    std::optional<MediaError> openSound();
    std::optional<MediaError> start(double at);
    bool write(AVStream* stream, AVCodecContext* codec);

    // The muxer moves every track by the time of the first packet it is
    // given, and a track that starts later keeps its place only when that
    // packet is the earliest of all. The sound's first packet is (it starts
    // at the session's start, less the encoder's priming), so pictures
    // encoded before it wait for it; were it a picture, the sound would move
    // against the pictures by the picture's time.
    bool mux(bool isVideo);
    bool writeHeld();

    // Packets reach the muxer here in the order they are made. A picture
    // waits for the next one, which tells how long it lasts: the muxer
    // places the first picture of a fragment by the length of the last one
    // before it, so a guessed length (the frame rate's) would move every
    // picture after a cut when pictures come at another rate.
    bool writePacket();

    // Once a fragment holds a fragment's length of sound: without pictures
    // it ends here; with pictures the next one is made a key frame, which
    // ends it; and when pictures have stopped coming it ends here too, the
    // next fragment then placed by its own times.
    bool writeSound();

    double pictureTime(const AVPacket* p) const { return double(p->dts) * av_q2d(videoStream->time_base); }
    int64_t lastPictureInterval() const;
    bool muxWaitingPicture();
    bool muxPacket(AVPacket* p);

    // The next fragment's first samples are placed by their own times.
    bool discontinue();
    bool flushFragment();

    // A picture is a key frame when the one after it (`next`, known because
    // each picture waits for the next before it is encoded) would pass the
    // key interval: whatever the steps between pictures, no two key frames
    // lie further apart than the interval unless one step alone is longer.
    // The last picture of a part has no next and needs none.
    bool keyDue(std::optional<int64_t> next) const;

    // Where the first key frame's interval starts: the file's time 0, to
    // which the muxer moves the first picture. Every later picture moves by
    // as much as the earliest packet lies before the session's start: the
    // sound's first, by the encoder's priming (see mux). When pictures come
    // first the file starts later, and the first interval is a little short.
    int64_t fileStart(int64_t firstPicture) const;

    bool drain(AVCodecContext* codec, AVStream* stream);
    bool encodeVideo(const FrameJob& job);
    // Gives `frame` (format and size set as the encoder's) planes from the
    // picture pool.
    bool pooledPicture(AVFrame* frame);
    // Holds `frame` and encodes the one it replaces, whose next it is.
    bool holdVideo(AVFrame* frame, int64_t pts);
    bool sendVideo(AVFrame* frame, int64_t pts, bool key);
    bool writePicture(const PictureJob& job);

    // Hands samples to the encoder one whole frame at a time.
    bool pushSound(const float* interleaved, int64_t frames, bool silence);
    bool encodeSoundFrame(int count);
    bool encodeSound(const SoundJob& job);
    bool complete();

    // Closes the file, drops queued work and answers any finish waiting in it.
    void shutdown();
    static void run(std::shared_ptr<Core> core);
};

}  // namespace mirola::ffmpegsink
