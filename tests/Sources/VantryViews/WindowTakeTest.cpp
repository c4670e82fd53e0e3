// A take recorded from the Vantry window: the real recorder writing a real
// take through FFmpeg, over the real model, pipeline and hub with two phones
// posting pictures. The test plays the ring clock, handing the recorder's
// sound tap a block every 10 ms on the pipeline's clock, so pictures and
// sound share one time base.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <thread>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Takes/VantryTake.h"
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
        env.makeTake = [clock](RecordChoice choice, VantryRecorder::Date start, const MacTakeFolder& folder,
                               std::error_code& error) -> std::shared_ptr<RecorderTake> {
            VantryTake::Options options;
            options.cameraClock = clock;
            options.hostClock = [clock] { return TakeClock::ticks(clock()); };
            auto made = VantryTake::make(choice, start, folder, std::move(options));
            error = made.error;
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
        tearDown();
    }

    // `seconds` of the pipeline's clock in about real time: a sound block
    // every 10 ms, both phones' pictures every 30 ms, the recorder's and
    // the model's polls as they fall due.
    void run(double seconds) {
        const auto red = pipelinetest::blocksJpeg(320, 180, pipelinetest::red, pipelinetest::red);
        const auto blue = pipelinetest::blocksJpeg(320, 180, pipelinetest::blue, pipelinetest::blue);
        const auto began = std::chrono::steady_clock::now();
        const int ticks = int(std::lround(seconds * 100));
        for (int k = 0; k < ticks; ++k) {
            std::this_thread::sleep_until(began + std::chrono::milliseconds(10 * k));
            if (auto tap = ring->tap()) {
                std::vector<float> block(480);
                for (size_t i = 0; i < block.size(); ++i) block[i] = float(((k * 480 + int(i)) % 480) / 960.0);
                (*tap)(block, {{"phone-a", block}}, pipe->frames->now());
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
