/*
 * Stands in for the media writer behind a factory, with its whole state in a log shared by the
 * sink and the test. The test can therefore steer a sink while the code under test owns it, and
 * still read what happened after the sink is gone. The status starts unknown, becomes writing on a
 * successful start, and ends completed, failed or cancelled; appends are taken only while it is
 * writing.
 */
#pragma once
// A part sink for the take writer's tests: it creates its file like the real
// one (O_EXCL) and lets the test decide readiness, failures and when a finish
// completes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola::test {

// Holds both what the sink was told and the switches that a test sets to shape its answers.
struct SinkLog {
    std::string path;
    MediaWriterSettings settings;
    // Negative until startWriting is called.
    double sessionStart = -1;
    std::vector<double> videoTimes;
    std::vector<double> soundTimes;
    bool finishAsked = false;
    bool cancelled = false;
    bool ready = true;
    bool failNextAppend = false;
    bool completeOnFinish = true;  // false: the test calls complete() itself
    bool failOnFinish = false;
    // When false, closed() stays false after a cancel, like a writer whose thread still holds the
    // file.
    bool closeOnCancel = true;
    bool isClosed = false;
    MediaWriterStatus status = MediaWriterStatus::unknown;
    std::optional<MediaError> error;
    std::function<void()> finishDone;

    void fail(MediaError e) {
        status = MediaWriterStatus::failed;
        error = std::move(e);
    }
    void complete() {
        status = failOnFinish ? MediaWriterStatus::failed : MediaWriterStatus::completed;
        isClosed = true;
        // Runs last, so a callback that asks for the status or closed() sees the final state.
        if (auto done = std::move(finishDone)) done();
    }
};

class FakeSink final : public MediaWriter {
public:
    explicit FakeSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
    // Notes the time even when it refuses. A log that was failed beforehand makes the start fail
    // and keeps its error.
    bool startWriting(double at) override {
        log_->sessionStart = at;
        if (log_->status == MediaWriterStatus::failed) return false;
        log_->status = MediaWriterStatus::writing;
        return true;
    }
    bool readyForVideo() const override { return log_->ready && log_->status == MediaWriterStatus::writing; }
    bool readyForSound() const override { return readyForVideo(); }
    bool appendVideo(const VideoFrame&, double time) override { return take(log_->videoTimes, time); }
    bool appendPicture(const EncodedPicture&, double time) override { return take(log_->videoTimes, time); }
    bool appendSound(const SoundBlock&, double time) override { return take(log_->soundTimes, time); }
    MediaWriterStatus status() const override { return log_->status; }
    std::optional<MediaError> error() const override { return log_->error; }
    // With completeOnFinish set, done runs inside this call, before it returns to the caller.
    void finish(std::function<void()> done) override {
        log_->finishAsked = true;
        log_->finishDone = std::move(done);
        if (log_->completeOnFinish) log_->complete();
    }
    void cancel() override {
        log_->cancelled = true;
        // A sink that already completed or failed keeps that status.
        if (log_->status == MediaWriterStatus::writing) log_->status = MediaWriterStatus::cancelled;
        if (log_->closeOnCancel) log_->isClosed = true;
    }
    bool closed() const override { return log_->isClosed; }

private:
    bool take(std::vector<double>& times, double time) {
        if (log_->status != MediaWriterStatus::writing) return false;
        // Fails one append with EIO and records no time for it. The status is then failed, so
        // later appends are turned away by the check above.
        if (log_->failNextAppend) {
            log_->failNextAppend = false;
            log_->fail(MediaError::posix(EIO, "write"));
            return false;
        }
        times.push_back(time);
        return true;
    }
    std::shared_ptr<SinkLog> log_;
};

// Makes fake sinks and keeps their logs in creation order.
struct FakeFactory {
    std::vector<std::shared_ptr<SinkLog>> sinks;
    std::optional<MediaError> failCreate;
    bool failStart = false;
    bool failFirstAppend = false;
    // The first part's disk hangs: it takes nothing, and its thread never
    // lets go of the file.
    bool hangFirst = false;

    // The returned function holds this, so the FakeFactory must outlive it and stay in place.
    MediaWriterFactory factory() {
        return [this](const std::string& path, const MediaWriterSettings& settings) -> MediaWriterResult {
            if (failCreate) return {nullptr, failCreate};
            // O_EXCL makes a path that already exists an error, which is passed on with its errno;
            // no log is kept for it. On success an empty file remains on disk.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return {nullptr, MediaError::posix(errno, path)};
            ::close(fd);
            auto log = std::make_shared<SinkLog>();
            log->path = path;
            log->settings = settings;
            log->failNextAppend = failFirstAppend;
            if (failStart) log->fail(MediaError::posix(ENOSPC, "header"));
            // Tested before the push below, so only the first sink hangs.
            if (hangFirst && sinks.empty()) log->ready = log->closeOnCancel = false;
            sinks.push_back(log);
            return {std::make_unique<FakeSink>(log), std::nullopt};
        };
    }
};

}  // namespace mirola::test
