// A take recorded from the Vantry window: the real recorder writing a real
// take through FFmpeg, over the real model, pipeline and hub with two phones
// posting pictures. The test plays the ring clock, handing the recorder's
// sound tap a block every 10 ms on the pipeline's clock, so pictures and
// sound share one time base.
//
// That clock moves no faster than the take's encoders keep up. A machine
// busy with other work (the whole suite in parallel) encodes the 1920x1080
// program slower than the pipeline composes it, 30 a second, and a take fed
// that in real time rightly ends "too busy": what is tested here is the
// window's record flow, not how fast this machine encodes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <atomic>
#include <mutex>
#include <thread>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Takes/VantryTake.h"
#include "Platform/MediaWriter/FFmpegMediaWriter.h"
#include "Sources/Vantry/VantryRecorder.h"
#include "Sources/VantryViews/VantryParts.h"
#include "Sources/VantryViews/VantryWindow.h"
#include "tests/Support/QtApp.h"
#include "tests/Support/TwoPhoneVantry.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using Kind = RecorderState::Kind;

// The take's real FFmpeg sinks, each shared with the test so that it can ask
// from its own thread whether the sink has room for a picture while the
// take's writer owns it.
class WatchedSinks : public std::enable_shared_from_this<WatchedSinks> {
public:
    MediaWriterFactory factory() {
        return [self = shared_from_this(), real = ffmpegWriterFactory()](const std::string& path,
                                                                         const MediaWriterSettings& settings) {
            auto made = real(path, settings);
            if (!made.writer) return made;
            std::shared_ptr<MediaWriter> sink = std::move(made.writer);
            {
                std::lock_guard lock(self->lock_);
                self->sinks_.push_back(sink);
            }
            return MediaWriterResult{std::make_unique<Shared>(std::move(sink)), std::nullopt};
        };
    }

    // Every sink still writing takes a picture now.
    bool haveRoom() {
        std::lock_guard lock(lock_);
        for (const auto& weak : sinks_) {
            const auto sink = weak.lock();
            if (sink && sink->status() == MediaWriterStatus::writing && !sink->readyForVideo()) return false;
        }
        return true;
    }

private:
    class Shared final : public MediaWriter {
    public:
        explicit Shared(std::shared_ptr<MediaWriter> sink) : sink_(std::move(sink)) {}
        bool startWriting(double at) override { return sink_->startWriting(at); }
        bool readyForVideo() const override { return sink_->readyForVideo(); }
        bool readyForSound() const override { return sink_->readyForSound(); }
        bool appendVideo(const VideoFrame& frame, double time) override { return sink_->appendVideo(frame, time); }
        bool appendPicture(const EncodedPicture& picture, double time) override {
            return sink_->appendPicture(picture, time);
        }
        bool appendSound(const SoundBlock& block, double time) override { return sink_->appendSound(block, time); }
        MediaWriterStatus status() const override { return sink_->status(); }
        std::optional<MediaError> error() const override { return sink_->error(); }
        void finish(std::function<void()> done) override { sink_->finish(std::move(done)); }
        void cancel() override { sink_->cancel(); }
        bool closed() const override { return sink_->closed(); }

    private:
        const std::shared_ptr<MediaWriter> sink_;
    };

    std::mutex lock_;
    std::vector<std::weak_ptr<MediaWriter>> sinks_;
};

class WindowTakeTest : public ::testing::Test, protected test::TwoPhoneVantry {
protected:
    void SetUp() override {
        test::qtApp();
        setUp();
        VantryRecorder::Environment env;
        env.main = main;
        env.pipeline = pipe->pipeline;
        AudioBridge* bridge = hub->hub.get();
        env.hub = [bridge] { return bridge; };
        env.soundTapSlot = ring;
        env.book = &book;
        env.desk = desk.get();
        env.root = home / "takes";
        env.seatQueue = seats;
        env.background = background;
        env.keepAwake = [](const std::string&) { return std::unique_ptr<VantryRecorder::AwakeHold>(); };
        const ClockFn clock = pipe->frames->clock();
        env.makeTake = [this, clock](RecordChoice choice, VantryRecorder::Date start, const MacTakeFolder& folder,
                                     std::error_code& error) -> std::shared_ptr<RecorderTake> {
            VantryTake::Options options;
            options.cameraClock = clock;
            options.hostClock = [clock] { return TakeClock::ticks(clock()); };
            options.factory = sinks->factory();
            auto made = VantryTake::make(choice, start, folder, std::move(options));
            error = made.error;
            take = made.take;
            return made.take ? recorderTakeOf(made.take) : nullptr;
        };
        env.cameraClock = clock;
        recorder = VantryRecorder::create(std::move(env));
        recorder->attach(model);
        ASSERT_TRUE(test::waitFor([&] {
            background->runUntilIdle();
            main->runUntilIdle();
            return !recorder->sweeping();
        }));
        recorder->poll();
        view = std::make_unique<VantryView>(model, VantryRecordSide::of(recorder), defaults.get());
        view->resize(880, 840);
        view->show();
    }
    void TearDown() override {
        view.reset();
        recorder.reset();
        take.reset();
        tearDown();
    }

    // `seconds` of the pipeline's clock in steps of 10 ms: a sound block
    // each step, both phones' pictures every third, the recorder's and the
    // model's polls as they fall due. A step comes 10 ms after the last at
    // the soonest (a late one is not made up for in a burst), once the take
    // has every program picture handed to it and each encoder has room for
    // the next.
    void run(double seconds) {
        const auto red = pipelinetest::blocksJpeg(320, 180, pipelinetest::red, pipelinetest::red);
        const auto blue = pipelinetest::blocksJpeg(320, 180, pipelinetest::blue, pipelinetest::blue);
        ASSERT_TRUE(take);
        // Counts the program pictures the pipeline hands the recorder's take.
        auto handed = std::make_shared<std::atomic<int64_t>>(0);
        pipe->pipeline->setProgramTap([handed, tap = pipe->pipeline->programTap()](const PixelBufferRef& p, double at) {
            ++*handed;
            tap(p, at);
        });
        const auto keptUp = [&] {
            const auto files = take->pictures();
            return !files.empty() && files.front().kept + files.front().dropped == handed->load() &&
                   sinks->haveRoom();
        };
        const int ticks = int(std::lround(seconds * 100));
        auto last = std::chrono::steady_clock::now() - std::chrono::milliseconds(10);
        for (int k = 0; k < ticks; ++k) {
            ASSERT_TRUE(test::waitFor(keptUp, 60)) << "the take's encoders never caught up";
            std::this_thread::sleep_until(last + std::chrono::milliseconds(10));
            last = std::chrono::steady_clock::now();
            if (auto tap = ring->tap()) {
                std::vector<float> block(480);
                for (size_t i = 0; i < block.size(); ++i) block[i] = float(((k * 480 + int(i)) % 480) / 960.0);
                (*tap)(block, {{"phone-a", block}}, pipe->frames->now(), pipe->frames->now() - 0.01);
            }
            if (k % 3 == 0) {
                ASSERT_EQ(pipe->post('a', red), 200);
                ASSERT_EQ(pipe->post('b', blue), 200);
            }
            pipe->advance(0.01);
            main->advance(0.01);
            seats->runUntilIdle();
            background->runUntilIdle();
            QApplication::processEvents();
        }
    }

    RecorderBook book;
    std::shared_ptr<SoundTapSlot> ring = std::make_shared<SoundTapSlot>();
    std::shared_ptr<ManualQueue> seats = ManualQueue::create(0, "seats");
    std::shared_ptr<ManualQueue> background = ManualQueue::create(0, "background");
    std::shared_ptr<WatchedSinks> sinks = std::make_shared<WatchedSinks>();
    std::shared_ptr<VantryTake> take;  // the recorder's, once it runs
    std::shared_ptr<VantryRecorder> recorder;
    std::unique_ptr<VantryView> view;
};

TEST_F(WindowTakeTest, ATakeStartedAndStoppedFromTheWindowLeavesItsFiles) {
    auto* button = view->recordButton();
    ASSERT_TRUE(recorder->canRecord());
    ASSERT_EQ(button->shows(), RecordWords::Bar::record);
    button->click();
    ASSERT_NE(view->sheet(), nullptr);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(view->sheet(), &enter);
    EXPECT_EQ(view->sheet(), nullptr);
    ASSERT_EQ(recorder->state().kind, Kind::recording) << "Return records the preselected choice";
    EXPECT_EQ(button->shows(), RecordWords::Bar::stop);
    // The take is made off the main thread.
    background->runUntilIdle();
    main->runUntilIdle();

    // The phones fetch their heartbeats, as through the command server, and
    // so are told to record their own copies; they never answer.
    for (const char* phone : {"phone-a", "phone-b"})
        EXPECT_FALSE(book.heartbeatHeaders(phone, true, std::nullopt, pipe->frames->now()).empty());
    run(3.5);
    for (auto* tile : view->tileRow()->tiles()) {
        EXPECT_TRUE(tile->markView()->isVisibleTo(view.get())) << tile->device().id;
        EXPECT_EQ(tile->markView()->mark(), TileMark::noPhoneCopy) << tile->device().id;
    }

    button->click();
    EXPECT_EQ(recorder->state().kind, Kind::saving);
    EXPECT_EQ(button->shows(), RecordWords::Bar::saving);
    ASSERT_TRUE(test::waitFor(
        [&] {
            main->runUntilIdle();
            return recorder->state().kind != Kind::saving;
        },
        60));
    ASSERT_EQ(recorder->state().kind, Kind::saved) << recorder->state().failure.has_value();
    const fs::path folder = recorder->state().folder;
    EXPECT_EQ(folder.parent_path(), home / "takes");

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && fs::file_size(entry.path()) > 0) files.insert(entry.path().filename().string());
    const std::string prefix = folder.filename().string() + " \xE2\x80\x93 ";
    EXPECT_EQ(files, (std::set<std::string>{prefix + "Program.mp4", prefix + "Camera 1 (Ana).mp4",
                                            prefix + "Camera 2 (Ben).mp4"}));

    // The line says where the take went, and the bar offers Record again.
    EXPECT_TRUE(view->recordLine()->isVisibleTo(view.get()));
    EXPECT_EQ(view->recordLine()->text().toStdString(), "Saved to " + takesRootShown(home / "takes"));
    EXPECT_TRUE(view->recordLine()->finderButton()->isVisibleTo(view.get()));
    EXPECT_EQ(button->shows(), RecordWords::Bar::record);
    for (auto* tile : view->tileRow()->tiles()) EXPECT_FALSE(tile->markView()->isVisibleTo(view.get()));
}

}  // namespace
}  // namespace mirola
