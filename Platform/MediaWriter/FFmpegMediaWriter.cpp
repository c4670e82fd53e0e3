/*
 * Puts a bounded job queue between the callers and a Core that encodes and writes the file.
 * makeFFmpegWriter checks the settings and opens the file, startWriting writes the header on the
 * caller's thread and then starts the Core's thread, and the append calls queue work for it under
 * the Core's mutex. finish queues behind that work, while cancel makes the thread leave it undone.
 * The writer and its thread share ownership of the Core, so the thread can outlive the writer.
 */
#include "Platform/MediaWriter/FFmpegMediaWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/MediaWriter/FFmpegWriterCore.h"

namespace mirola {
namespace {

using ffmpegsink::Core;
using ffmpegsink::FinishJob;
using ffmpegsink::FrameJob;
using ffmpegsink::Job;
using ffmpegsink::PictureJob;
using ffmpegsink::SoundJob;
using ffmpegsink::writerError;

class FFmpegMediaWriter final : public MediaWriter {
public:
    explicit FFmpegMediaWriter(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~FFmpegMediaWriter() override {
        // A finish already asked for runs on by itself; anything else stops.
        if (!finishRequested_) cancel();
        // Detached, not joined, so that destruction does not wait for encoding; the thread holds
        // its own reference to the core.
        if (thread_.joinable()) thread_.detach();
    }

    bool startWriting(double sessionStart) override {
        if (core_->status != MediaWriterStatus::unknown) return false;
        // No thread exists yet, so start may set up the encoders and write the header without the
        // lock. After a failure shutdown closes the descriptor, and the file stays at its path.
        if (auto e = core_->start(sessionStart)) {
            core_->fail(std::move(*e));
            core_->shutdown();
            return false;
        }
        core_->status = MediaWriterStatus::writing;
        thread_ = std::thread(&Core::run, core_);
        return true;
    }

    bool readyForVideo() const override {
        std::lock_guard lock(core_->mutex);
        // A picture leaves this count when the thread takes it, not when it is encoded: with a
        // limit of 8, one may be in the encoder and 8 more queued.
        return core_->status == MediaWriterStatus::writing && core_->pendingVideo < core_->tuning.maxPendingVideo;
    }
    bool readyForSound() const override {
        std::lock_guard lock(core_->mutex);
        return core_->takesSound();
    }

    bool appendVideo(const VideoFrame& frame, double time) override {
        if (!core_->settings.encode || !frame.planes[0] || frame.width <= 0 || frame.height <= 0) return false;
        return enqueue(FrameJob{frame, time}, true);
    }
    bool appendPicture(const EncodedPicture& picture, double time) override {
        if (!core_->settings.passthrough || !picture.data) return false;
        return enqueue(PictureJob{picture, time}, true);
    }
    bool appendSound(const SoundBlock& block, double time) override {
        if (!block.samples || block.channels <= 0) return false;
        return enqueue(SoundJob{block, time}, false);
    }

    MediaWriterStatus status() const override { return core_->status; }
    std::optional<MediaError> error() const override {
        std::lock_guard lock(core_->mutex);
        return core_->error;
    }

    void finish(std::function<void()> done) override {
        {
            std::lock_guard lock(core_->mutex);
            // Tested under the lock in which shutdown empties the queue and sets closed, so done
            // is either queued in time to be called there or by run, or is called below on this
            // thread.
            if (!core_->closed && !core_->cancelRequested && thread_.joinable()) {
                finishRequested_ = true;
                core_->jobs.push_back(FinishJob{std::move(done)});
                core_->wake.notify_one();
                return;
            }
        }
        if (done) done();
    }

    void cancel() override {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->cancelRequested || core_->closed) return;
            // The thread looks at this before it takes a job: the job in hand is completed, the
            // queued ones are dropped.
            core_->cancelRequested = true;
            core_->wake.notify_one();
        }
        // A file that has already failed or completed keeps that status.
        if (core_->status == MediaWriterStatus::writing || core_->status == MediaWriterStatus::unknown)
            core_->status = MediaWriterStatus::cancelled;
        // With no thread to do it, the descriptor must be closed here. This also covers a writer
        // destroyed before it was started.
        if (!thread_.joinable()) core_->shutdown();
    }

    bool closed() const override { return core_->closed; }

private:
    bool enqueue(Job job, bool isVideo) {
        std::lock_guard lock(core_->mutex);
        if (core_->status != MediaWriterStatus::writing || core_->cancelRequested) return false;
        int& pending = isVideo ? core_->pendingVideo : core_->pendingSound;
        // Test and increment share one lock, so callers on several threads cannot overshoot the
        // limit together.
        if (isVideo ? pending >= core_->tuning.maxPendingVideo : !core_->takesSound()) return false;
        ++pending;
        core_->jobs.push_back(std::move(job));
        core_->wake.notify_one();
        return true;
    }

    std::shared_ptr<Core> core_;
    std::thread thread_;
    bool finishRequested_ = false;
};

std::optional<MediaError> check(const MediaWriterSettings& s) {
    if (bool(s.encode) == bool(s.passthrough)) return writerError("picture settings must be encode or pass-through");
    if (s.encode) {
        const auto& e = *s.encode;
        // Written as a negated comparison so that NaN is refused too.
        if (e.width < 2 || e.height < 2 || e.width > 8192 || e.height > 8192 || e.bitRate <= 0 || e.fps <= 0 ||
            !(e.maxKeyInterval > 0))
            return writerError("picture settings cannot be applied");
    } else {
        const auto& p = *s.passthrough;
        if (p.avcC.size() < 7 || p.avcC.size() > (1u << 20) || p.avcC[0] != 1 || p.width <= 0 || p.height <= 0)
            return writerError("picture format cannot be applied");
    }
    const auto& a = s.sound;
    if (a.channels < 1 || a.channels > 2 || a.bitRate <= 0 ||
        (a.sampleRate != 48000 && a.sampleRate != 44100 && a.sampleRate != 32000 && a.sampleRate != 24000 &&
         a.sampleRate != 16000))
        return writerError("sound settings cannot be applied");
    if (!(s.fragmentSeconds > 0) || s.fragmentSeconds > 3600) return writerError("fragment length cannot be applied");
    return std::nullopt;
}

}  // namespace

MediaWriterResult makeFFmpegWriter(const std::string& path, const MediaWriterSettings& settings,
                                   const FFmpegWriterTuning& tuning) {
    // Comes before the open, so refused settings leave no empty file behind.
    if (auto e = check(settings)) return {nullptr, std::move(e)};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return {nullptr, MediaError::posix(errno, path)};
    return {std::make_unique<FFmpegMediaWriter>(std::make_shared<Core>(fd, settings, tuning)), std::nullopt};
}

MediaWriterFactory ffmpegWriterFactory(FFmpegWriterTuning tuning) {
    return [tuning](const std::string& path, const MediaWriterSettings& settings) {
        return makeFFmpegWriter(path, settings, tuning);
    };
}

}  // namespace mirola
