// The take recorder over the real Vantry model, pipeline and hub with two
// phones posting, its takes held by the test so every state can be reached.
#include "Sources/Vantry/VantryRecorder.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Takes/VantryTake.h"
#include "tests/Sources/Vantry/HeldTake.h"
#include "tests/Support/TwoPhoneVantry.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using Kind = RecorderState::Kind;

struct CountedHold final : VantryRecorder::AwakeHold {
    explicit CountedHold(std::shared_ptr<std::atomic<int>> n) : held(std::move(n)) { ++*held; }
    ~CountedHold() override { --*held; }
    std::shared_ptr<std::atomic<int>> held;
};

class VantryRecorderTest : public ::testing::Test, protected test::TwoPhoneVantry {
protected:
    void SetUp() override {
        FakeCaptureSystem::Camera cam;
        cam.info = {"usb:1-5:046d:0825:0", "Integrated Camera", "usb:046d:0825", "uvcvideo", "/dev/video0",
                    CaptureBus::builtIn};
        cam.modes = {{fourccYUYV, 1920, 1080, 5, 30}};
        computerCameras->setCameras({cam});
        // Nobody watches the virtual cameras.
        setUp(computerCameras, "unreadable");
    }
    void TearDown() override {
        recorder.reset();
        tearDown();
    }

    VantryRecorder& make(fs::path root = {}) {
        VantryRecorder::Environment env;
        env.main = main;
        env.pipeline = pipe->pipeline;
        AudioBridge* bridge = hub->hub.get();
        env.hub = [bridge] { return bridge; };
        env.soundTapSlot = hub->hub->tapSlot();
        env.book = &book;
        env.desk = desk.get();
        env.root = root.empty() ? home / "takes" : root;
        env.seatQueue = seats;
        env.background = background;
        env.stopping = stopping;
        env.keepAwake = [held = held](const std::string&) { return std::make_unique<CountedHold>(held); };
        env.makeTake = takes.maker();
        env.cameraClock = pipe->frames->clock();
        env.wall = [] { return VantryRecorder::Date(std::chrono::seconds(1'800'000'000)); };
        recorder = VantryRecorder::create(std::move(env));
        recorder->attach(model);
        // The launch sweep of an empty root ends at once; until then no take starts.
        EXPECT_TRUE(test::waitFor([&] {
            main->runUntilIdle();
            return !recorder->sweeping();
        }));
        recorder->poll();
        return *recorder;
    }
    // Twice: a take made on the background queue is begun on the main one,
    // which asks the background queue for the keep-awake hold.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            background->runUntilIdle();
            seats->runUntilIdle();
            main->runUntilIdle();
        }
    }
    // A quit waits for the last take's delivery, which saves `file`; then
    // nothing is held, and the folder goes.
    void quitWaitsThenSaved(VantryRecorder& r, const bool& quitDone, const std::string& file) {
        EXPECT_FALSE(quitDone) << "a quit waits for the delivery";
        takes.last->deliver({file});
        main->runUntilIdle();
        EXPECT_TRUE(quitDone);
        EXPECT_EQ(r.state(), RecorderState::saved(takes.last->folder()));
        EXPECT_FALSE(r.busy());
        EXPECT_EQ(*held, 0);
        fs::remove_all(takes.last->folder());
    }
    std::string deskHeader(const std::string& phone) {
        auto headers = book.heartbeatHeaders(phone, true, std::nullopt, pipe->frames->now());
        return headers.empty() ? std::string() : headers.front().second;
    }

    std::shared_ptr<FakeCaptureSystem> computerCameras = FakeCaptureSystem::create();
    RecorderBook book;
    test::HeldTakes takes;
    std::shared_ptr<ManualQueue> seats = ManualQueue::create(0, "seats");
    std::shared_ptr<ManualQueue> background = ManualQueue::create(0, "background");
    std::shared_ptr<ManualQueue> stopping = ManualQueue::create(0, "stopping");
    std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<VantryRecorder> recorder;
};

TEST_F(VantryRecorderTest, EachChoiceSetsItsTapsAndBookingUntilStop) {
    struct Case {
        RecordChoice choice;
        bool program, cameras;
    };
    const Case cases[] = {
        {RecordChoice::programAndCameras, true, true},
        {RecordChoice::programOnly, true, false},
        {RecordChoice::camerasOnly, false, true},
    };
    auto& r = make();
    ASSERT_TRUE(r.canRecord());
    auto& pipeline = *pipe->pipeline;
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.choice));
        r.start(c.choice);
        settle();
        ASSERT_TRUE(r.hasTake());
        EXPECT_EQ(r.state(), RecorderState::recording(VantryRecorder::Date(std::chrono::seconds(1'800'000'000))));
        EXPECT_TRUE(r.busy());
        EXPECT_EQ(*held, 1) << "kept awake while recording";
        EXPECT_EQ(pipeline.keepComposing(), c.program);
        EXPECT_EQ(bool(pipeline.programTap()), c.program);
        EXPECT_EQ(pipeline.fullSize(), c.cameras);
        EXPECT_EQ(bool(pipeline.frameTap()), c.cameras);
        EXPECT_EQ(bool(pipeline.localFrameTap()), c.cameras);
        EXPECT_EQ(model->recordingCameras(), c.cameras);
        EXPECT_TRUE(bool(hub->hub->tapSlot()->tap()));
        EXPECT_EQ(deskHeader("phone-a").empty(), !c.cameras) << "phones are ordered only for camera takes";

        r.start(c.choice);  // a take runs: nothing changes
        EXPECT_EQ(r.state().kind, Kind::recording);

        r.stop();
        EXPECT_EQ(r.state(), RecorderState::saving());
        EXPECT_FALSE(r.hasTake());
        EXPECT_TRUE(r.hasDelivery());
        EXPECT_TRUE(r.busy());
        EXPECT_FALSE(pipeline.keepComposing() || pipeline.fullSize() || pipeline.programTap() ||
                     pipeline.frameTap() || pipeline.localFrameTap());
        // The sound heard before the last picture is still let through.
        EXPECT_TRUE(hub->hub->tapSlot()->tap());
        EXPECT_FALSE(takes.last->stopped());
        stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
        EXPECT_FALSE(hub->hub->tapSlot()->tap());
        EXPECT_FALSE(model->recordingCameras());
        ASSERT_TRUE(takes.last->stopped());

        r.start(c.choice);  // still saving: nothing starts
        EXPECT_EQ(r.state(), RecorderState::saving());
        EXPECT_FALSE(r.hasTake());

        bool quitDone = false;
        r.finishForQuit([&] { quitDone = true; });
        quitWaitsThenSaved(r, quitDone, "Mirola Program.mp4");
    }
    r.stop();  // nothing runs: nothing happens
    EXPECT_EQ(r.state().kind, Kind::saved);
}

TEST_F(VantryRecorderTest, HowATakeEnds) {
    struct Case {
        const char* what;
        bool full;
        std::vector<std::string> files;
        bool parts;
        Kind kind;
        std::optional<RecordFailure::Kind> failure;
        bool folderKept;
        std::vector<TakeFilePictures> pictures = {};
        int unmoved = 0;
        // What the log puts each loss of over a tenth down to, in file order.
        std::vector<std::string> causes = {};
    };
    // Exactly a tenth of its pictures lost is not too many; one more is.
    const std::vector<TakeFilePictures> aTenth{{"P", 900, 100}, {"C", 90, 10}};
    const std::vector<TakeFilePictures> overATenth{{"P", 900, 100}, {"C", 89, 11}};
    // Its phone was silent for 6.4 s and then sent what it held back: all
    // but one of the lost pictures, or only some of them.
    const std::vector<TakeFilePictures> afterSilence{{"P", 900, 100}, {"C", 89, 11, 10, 6.4}};
    const std::vector<TakeFilePictures> partlyAfterSilence{{"P", 900, 100}, {"C", 88, 12, 1, 6.4}};
    // The program should have had 951 pictures (30 a second): it holds 295
    // and lost 2 on the way, the rest were never made; or 900, 180 of them
    // due while a phone was silent for 6.4 s.
    const std::vector<TakeFilePictures> programNeverMade{{"P", 295, 2, 0, 0, 951, 30, 0, true}, {"C", 90, 10}};
    const std::vector<TakeFilePictures> programWhileSilent{{"P", 700, 0, 0, 6.4, 900, 30, 180, true}, {"C", 90, 10}};
    const std::string lost = " lost over a tenth of its pictures; ";
    const std::string busy = "this computer was too busy", disk = "this computer's disk is full";
    const std::string phoneSilent = "its phone was silent for 6 s and then sent what it held back at once";
    const Case cases[] = {
        {"delivered", false, {"a.mp4"}, false, Kind::saved, std::nullopt, true, aTenth},
        {"a part left", false, {"a.mp4"}, true, Kind::failed, RecordFailure::Kind::keptInParts, true},
        {"a part that could not be moved", false, {"a.mp4"}, true, Kind::failed, RecordFailure::Kind::notMoved, true,
         {}, EACCES},
        {"a failed move mended within the delivery", false, {"a.mp4"}, false, Kind::saved, std::nullopt, true, {},
         EACCES},
        {"nothing", false, {}, false, Kind::failed, RecordFailure::Kind::nothingRecorded, false},
        {"full, something kept", true, {"a.mp4"}, false, Kind::failed, RecordFailure::Kind::diskFull, true},
        {"full, nothing kept", true, {}, false, Kind::failed, RecordFailure::Kind::diskFull, false},
        {"a file lost over a tenth", false, {"a.mp4"}, false, Kind::failed, RecordFailure::Kind::tooBusy, true,
         overATenth, 0, {"C" + lost + busy}},
        {"a file lost over a tenth as the disk filled", true, {"a.mp4"}, false, Kind::failed,
         RecordFailure::Kind::diskFull, true, overATenth, 0, {"C" + lost + disk}},
        {"a file lost over a tenth after its phone's silence", false, {"a.mp4"}, false, Kind::saved, std::nullopt, true,
         afterSilence, 0, {"C" + lost + phoneSilent}},
        {"a file lost over a tenth, not all after its phone's silence", false, {"a.mp4"}, false, Kind::failed,
         RecordFailure::Kind::tooBusy, true, partlyAfterSilence, 0, {"C" + lost + busy}},
        {"the program never had over a tenth of its pictures", false, {"a.mp4"}, false, Kind::failed,
         RecordFailure::Kind::tooBusy, true, programNeverMade, 0, {"P" + lost + busy}},
        {"the program lost over a tenth, most while a phone was silent", false, {"a.mp4"}, false, Kind::saved,
         std::nullopt, true, programWhileSilent, 0, {"P" + lost + "a phone was silent for 6 s"}},
    };
    auto& r = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.start(RecordChoice::programAndCameras);
        settle();
        ASSERT_TRUE(r.hasTake());
        auto take = takes.last;
        take->counted.files = c.pictures;
        take->counted.unmoved = c.unmoved;
        if (c.full) {
            log::CaptureLines lines;
            take->isFull = true;
            main->advance(VantryRecorder::pollInterval);  // the poll sees it and stops
            EXPECT_EQ(r.state().kind, Kind::saving);
            EXPECT_EQ(lines.count("Mirola take: this computer is full; the take stops"), 1u);
        } else {
            r.stop();
        }
        stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
        log::CaptureLines lines;
        take->deliver(c.files, c.parts);
        main->runUntilIdle();
        EXPECT_EQ(r.state().kind, c.kind);
        for (const auto& f : c.pictures)
            EXPECT_TRUE(lines.contains("Mirola take: " + f.file + ": " + std::to_string(f.kept) + " pictures kept, " +
                                       std::to_string(f.dropped) + " dropped"));
        if (c.pictures == programNeverMade) {
            EXPECT_TRUE(lines.contains("Mirola take: P: 295 pictures kept, 2 dropped, 654 never came; 951 due at 30 a second"));
        }
        // Each file's loss is put down to its one known cause; the busy
        // computer's are named under the bar.
        std::vector<std::string> causes, named;
        for (const auto& line : lines.lines())
            if (const size_t at = line.find("Mirola take: "); at != std::string::npos && line.find(lost) != std::string::npos)
                causes.push_back(line.substr(at + 13));
        for (const auto& cause : c.causes)
            if (cause.ends_with(busy)) named.push_back(cause.substr(0, cause.find(lost)));
        EXPECT_EQ(causes, c.causes);
        if (c.failure == RecordFailure::Kind::tooBusy) {
            EXPECT_EQ(r.state().failure->files, named);
        }
        if (c.failure) {
            ASSERT_TRUE(r.state().failure);
            EXPECT_EQ(r.state().failure->kind, *c.failure);
            auto expected = c.folderKept ? std::optional<fs::path>(take->folder()) : std::nullopt;
            // Where the files that could not be moved are.
            if (c.failure == RecordFailure::Kind::notMoved) {
                expected = take->folder() / ".parts";
                EXPECT_EQ(r.state().failure->why, "Permission denied");
            }
            EXPECT_EQ(r.state().failure->folder, c.failure == RecordFailure::Kind::nothingRecorded ? std::nullopt : expected);
        }
        EXPECT_EQ(fs::exists(take->folder()), c.folderKept) << "an empty take folder is removed";
        fs::remove_all(take->folder());
    }
}

// Between takes, with no phone left to tell of one, the poll stops; the
// program turning off and on still reaches canRecord, a take starts the
// poll, and it stops again once the phones were told the take is over.
TEST_F(VantryRecorderTest, PollStopsBetweenTakes) {
    auto& r = make();
    main->advance(VantryRecorder::pollInterval);
    EXPECT_TRUE(r.parked());
    ASSERT_TRUE(r.canRecord());

    model->setCamera("phone-b", false);  // one camera left: no multi-camera program
    main->advance(VantryModel::pollInterval);
    EXPECT_FALSE(r.canRecord());
    model->setCamera("phone-b", true);
    main->advance(VantryModel::pollInterval);
    EXPECT_TRUE(r.canRecord());
    EXPECT_TRUE(r.parked());

    r.start(RecordChoice::programAndCameras);
    settle();
    ASSERT_TRUE(r.hasTake());
    EXPECT_FALSE(r.parked());
    main->advance(VantryRecorder::pollInterval);
    settle();
    EXPECT_FALSE(deskHeader("phone-a").empty()) << "phone-a is ordered to record";
    r.stop();
    stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
    takes.last->deliver({"a.mp4"});
    main->runUntilIdle();
    EXPECT_EQ(r.state().kind, Kind::saved);
    main->advance(VantryRecorder::pollInterval);
    EXPECT_FALSE(r.parked()) << "phone-a is still told to stop";
    EXPECT_FALSE(deskHeader("phone-a").empty());

    pipe->frames->advance(RecordDesk::stopGiveUpSeconds);
    main->advance(VantryRecorder::pollInterval);
    EXPECT_TRUE(r.parked());
    EXPECT_TRUE(r.marks().empty());
    EXPECT_TRUE(deskHeader("phone-a").empty()) << "the take is over for the phones";
    fs::remove_all(takes.last->folder());
}

// The take's folder and writers are made off the main thread: the order
// counts at once, and a stop (or a quit's) that comes while they are made
// stops the take once made; a quit waits for its delivery.
TEST_F(VantryRecorderTest, AStopWhileTheTakeIsMadeEndsItOnceMade) {
    auto& r = make();
    r.start(RecordChoice::programAndCameras);
    EXPECT_EQ(r.state().kind, Kind::recording);
    EXPECT_TRUE(r.hasTake());
    EXPECT_TRUE(r.busy());
    r.stop();
    EXPECT_EQ(r.state(), RecorderState::saving());
    EXPECT_TRUE(r.hasDelivery());
    bool quitDone = false;
    r.finishForQuit([&] { quitDone = true; });
    settle();
    ASSERT_TRUE(takes.last);
    EXPECT_FALSE(r.hasTake());
    EXPECT_EQ(r.state(), RecorderState::saving());
    EXPECT_FALSE(pipe->pipeline->programTap() || pipe->pipeline->frameTap() || pipe->pipeline->keepComposing());
    stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
    ASSERT_TRUE(takes.last->stopped());
    quitWaitsThenSaved(r, quitDone, "a.mp4");
}

TEST_F(VantryRecorderTest, NoFolderAndNoProgram) {
    // The takes root cannot hold a folder: the take fails before anything is set.
    std::ofstream(home / "not-a-folder") << "x";
    auto& r = make(home / "not-a-folder");
    r.start(RecordChoice::programAndCameras);
    bool quitDone = false;
    r.finishForQuit([&] { quitDone = true; });
    EXPECT_FALSE(quitDone) << "a quit waits for the take being made";
    settle();
    EXPECT_TRUE(quitDone);
    EXPECT_EQ(r.state(), RecorderState::failed(RecordFailure::noFolder()));
    EXPECT_FALSE(r.hasTake() || r.busy());
    EXPECT_FALSE(pipe->pipeline->programTap() || pipe->pipeline->frameTap() || hub->hub->tapSlot()->tap());
    EXPECT_TRUE(deskHeader("phone-a").empty());
    settle();
    EXPECT_EQ(*held, 0);

    // Without the multi-camera program nothing starts and nothing is said.
    model->setCamera("phone-b", false);
    r.poll();
    EXPECT_FALSE(r.canRecord());
    r.start(RecordChoice::programOnly);
    EXPECT_EQ(r.state(), RecorderState::failed(RecordFailure::noFolder()));
}

TEST_F(VantryRecorderTest, CamerasAreSeatedByTileAndTheComputerCameraWatchedWithNoWindow) {
    auto& r = make();
    ASSERT_FALSE(model->windowOpen());
    main->advance(VantryModel::pollInterval);
    ASSERT_NE(model->computer(), nullptr);
    EXPECT_NE(model->computer()->state(), HostCameraState::running) << "nobody watches the computer's camera";

    r.start(RecordChoice::camerasOnly);
    // The take watches it now: the capture starts, and once it runs it is seated.
    for (int i = 0; i < 4; ++i) {
        main->advance(VantryModel::pollInterval);
        settle();
    }
    EXPECT_EQ(model->computer()->state(), HostCameraState::running);
    const auto& devices = model->devices();
    std::map<std::string, RecorderSeat> expected;
    for (size_t i = 0; i < devices.size(); ++i) expected[devices[i].id] = {int(i) + 1, devices[i].name};
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(takes.last->seated(), expected);
    EXPECT_EQ(r.marks().at("this-computer"), TileMark::rec);
    EXPECT_TRUE(book.isSeated("phone-a"));

    // Pictures of seated phones reach the take through the frame tap.
    ASSERT_EQ(pipe->post('a', pipelinetest::blocksJpeg(320, 180, pipelinetest::red, pipelinetest::red)), 200);
    EXPECT_GE(takes.last->framesOf("phone-a"), 1);

    r.stop();
    stopping->advance(TakeSoundTiming::maxDelay + TakeSoundTiming::allowance);
    ASSERT_TRUE(takes.last->stopped());
    main->advance(VantryModel::pollInterval);
    EXPECT_NE(model->computer()->state(), HostCameraState::running) << "the take no longer watches";
    takes.last->deliver({});
    main->runUntilIdle();
}

}  // namespace
}  // namespace mirola
