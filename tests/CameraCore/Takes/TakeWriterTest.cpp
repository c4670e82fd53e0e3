// The take writer's part rules over fake sinks on a manual queue: the clock
// moves only when the test says, so stalls, retries and time-outs are exact.
#include "CameraCore/Takes/TakeWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"
#include "tests/CameraCore/Takes/FakeSink.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using test::FakeFactory;

VideoFrame frame(int width = 64, int height = 36) {
    static const uint8_t pixels[4] = {};
    VideoFrame f;
    f.width = width;
    f.height = height;
    // Four static bytes stand for the whole picture although the stride describes a full row, so
    // these frames suit only sinks that leave the pixels alone. Being static, the bytes outlive
    // each frame that points at them.
    f.planes[0] = pixels;
    f.strides[0] = width * 4;
    return f;
}

SoundBlock block() {
    // 960 samples at 48000 per second are 20 ms of silence on one channel.
    return SoundBlock{std::make_shared<std::vector<float>>(960, 0.0f), 48000, 1};
}

// Gives each test a writer whose queue and clock are the same manual queue, so advancing it moves
// time and pending work together. Sinks are made by the fake factory and stay listed in order of
// creation, which lets a test make a given part stall or fail.
class TakeWriterTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mirola-takewriter-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<TakeWriter> make(const std::string& name = "Program.mp4", TakeVideo video = TakeVideo::encode) {
        TakeWriter::Config config;
        config.firstPart = (dir_ / name).string();
        config.settings = TakeSettings::program();
        config.video = video;
        config.factory = sinks_.factory();
        config.queue = queue_;
        config.clock = queue_->clock();
        // Records each reported change in order; an empty list at the end means that the writer
        // never reported a stall.
        config.onWritingChange = [this](bool on) { writingChanges_.push_back(on); };
        auto made = TakeWriter::make(std::move(config));
        EXPECT_TRUE(made.writer);
        return made.writer;
    }

    // Pictures and sound together for `seconds`, in 1/30 s steps.
    void feed(TakeWriter& writer, double seconds, bool pictures = true, bool sound = true, int width = 64) {
        // Rounded, because a product such as 3.2 * 30 can land just below a whole number and a
        // plain cast would then lose a step.
        const int steps = int(std::lround(seconds * 30));
        for (int i = 0; i < steps; ++i) {
            const double t = queue_->now();
            // The picture goes first, so the sound of the same step already finds its format known
            // and may open a part. Width 64 gives height 36, the same size as the default frame.
            if (pictures) writer.appendVideo(frame(width, width * 9 / 16), t);
            if (sound) writer.appendSound(block(), t);
            queue_->advance(1.0 / 30);
        }
    }

    std::vector<std::string> finish(TakeWriter& writer) {
        std::optional<std::vector<std::string>> out;
        writer.finish([&](std::vector<std::string> parts) { out = std::move(parts); });
        // Finishing needs queue time. 10000 steps of 0.01 s are 100 s, well past the writer's own
        // 30 s limit, and the bound turns a lost callback into a failed test instead of an endless
        // loop.
        for (int i = 0; i < 10000 && !out; ++i) queue_->advance(0.01);
        EXPECT_TRUE(out);
        return out.value_or(std::vector<std::string>{});
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::shared_ptr<ManualQueue> queue_ = ManualQueue::create(100);
    FakeFactory sinks_;
    std::vector<bool> writingChanges_;
};

TEST_F(TakeWriterTest, makeChecksNameFolderAndExistingFile) {
    auto config = [&](const std::string& p) {
        TakeWriter::Config c;
        c.firstPart = p;
        c.factory = sinks_.factory();
        c.queue = queue_;
        return c;
    };
    // The extension is matched without regard to case, and both mp4 and mov are accepted.
    EXPECT_TRUE(TakeWriter::make(config(path("Take.MP4"))).writer);
    EXPECT_TRUE(TakeWriter::make(config(path("Take.mov"))).writer);
    EXPECT_EQ(TakeWriter::make(config(path("Take.m4v"))).error, TakeWriter::MakeError::unsupportedScheme);
    std::ofstream(path("There.mp4")) << "x";
    const auto exists = TakeWriter::make(config(path("There.mp4")));
    EXPECT_EQ(exists.error, TakeWriter::MakeError::fileExists);
    EXPECT_EQ(exists.path, path("There.mp4"));
    // A folder that doesn't exist is reported in the same way as one that can't be written to.
    EXPECT_EQ(TakeWriter::make(config(path("missing/Take.mp4"))).error, TakeWriter::MakeError::noPermission);
    if (::geteuid() != 0) {  // root writes anywhere
        fs::create_directories(dir_ / "ro");
        ::chmod((dir_ / "ro").c_str(), 0555);
        EXPECT_EQ(TakeWriter::make(config(path("ro/Take.mp4"))).error, TakeWriter::MakeError::noPermission);
    }
    // Making a writer only checks the path: neither a sink nor a file may exist before the first
    // part opens.
    EXPECT_TRUE(sinks_.sinks.empty());
    EXPECT_FALSE(fs::exists(path("Take.MP4")));
}

TEST_F(TakeWriterTest, partNamesAndContainers) {
    // Part 1 keeps the name it was given. Later parts get their number before the extension, whose
    // spelling is kept.
    EXPECT_EQ(TakeWriter::partPath("/t/Program.mp4", 1), "/t/Program.mp4");
    EXPECT_EQ(TakeWriter::partPath("/t/Program.mp4", 3), "/t/Program part 3.mp4");
    EXPECT_EQ(TakeWriter::partPath("/t/Copy.MOV", 2), "/t/Copy part 2.MOV");

    auto writer = make("Copy.MOV");
    // The settings can be looked at only once a part is open, so some media has to flow first.
    feed(*writer, 0.5);
    ASSERT_EQ(sinks_.sinks.size(), 1u);
    EXPECT_EQ(sinks_.sinks[0]->settings.container, MediaContainer::mov);
    EXPECT_EQ(sinks_.sinks[0]->settings.encode->bitRate, 10'000'000);
    EXPECT_EQ(sinks_.sinks[0]->settings.sound.sampleRate, 48000);
    EXPECT_EQ(sinks_.sinks[0]->settings.sound.bitRate, 128'000);
}

// Sound opens a part, and a picture before it only makes the format known. In the first step of
// the second feed the picture still finds no part; the sound with the same stamp then opens one,
// which is why the first picture kept is one step later.
TEST_F(TakeWriterTest, aPartOpensOnSoundOnceBothFormatsAreKnown) {
    auto writer = make();
    feed(*writer, 0.5, false, true);  // sound alone: no picture format
    EXPECT_TRUE(sinks_.sinks.empty());
    const double firstPicture = queue_->now();
    writer->appendVideo(frame(), firstPicture);  // dropped: no part open
    queue_->advance(0.01);
    const double start = queue_->now();
    feed(*writer, 1.0);
    ASSERT_EQ(sinks_.sinks.size(), 1u);
    EXPECT_DOUBLE_EQ(sinks_.sinks[0]->sessionStart, start);
    EXPECT_NEAR(sinks_.sinks[0]->videoTimes.front(), start + 1.0 / 30, 1e-9);  // the first came before the part
    EXPECT_EQ(finish(*writer), std::vector<std::string>{path("Program.mp4")});
    EXPECT_TRUE(sinks_.sinks[0]->finishAsked);
}

// What a camera copy asks before it decodes a picture: whether the part
// being written has room for it now.
TEST_F(TakeWriterTest, picturesAreWantedWhileThePartBeingWrittenHasRoom) {
    auto writer = make();
    EXPECT_TRUE(writer->picturesWanted()) << "no part yet: the writer holds pictures";
    feed(*writer, 0.5);
    ASSERT_EQ(sinks_.sinks.size(), 1u);
    EXPECT_TRUE(writer->picturesWanted());
    sinks_.sinks[0]->ready = false;
    // The answer follows the sink at once, with no queue step in between.
    EXPECT_FALSE(writer->picturesWanted());
    sinks_.sinks[0]->ready = true;
    EXPECT_TRUE(writer->picturesWanted());
    // A new size: the part that had no room is closed, the next one has room.
    sinks_.sinks[0]->ready = false;
    feed(*writer, 0.5, true, true, 128);
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_TRUE(writer->picturesWanted());
    // A part given up after a stall is no longer asked.
    sinks_.sinks[1]->ready = false;
    // 4 s without room outlast the 3 s stall limit, so the part is given up within this feed.
    feed(*writer, 4.0, true, true, 128);
    EXPECT_TRUE(sinks_.sinks[1]->cancelled);
    // Whichever sink came last now decides; the one given up is still not ready and must have no
    // say.
    EXPECT_EQ(writer->picturesWanted(), sinks_.sinks.back()->ready);
    finish(*writer);
    // With the take finished no part is being written, and the answer is the same as before the
    // first one.
    EXPECT_TRUE(writer->picturesWanted());
}

TEST_F(TakeWriterTest, picturesWithoutSoundStallOnceWithNothingToAbandon) {
    log::CaptureLines lines;
    auto writer = make();
    // The stall is noted once when 3 s have passed, not again during the remaining second. As no
    // part was opened, there is none to cancel.
    feed(*writer, 4.0, true, false);
    EXPECT_TRUE(sinks_.sinks.empty());
    EXPECT_EQ(lines.count("Mirola take: nothing written for 3.0 s"), 1u);
    EXPECT_EQ(writingChanges_, std::vector<bool>{false});
    // A pause of a second or more does not count toward a stall.
    queue_->advance(1.5);
    feed(*writer, 1.0);
    EXPECT_EQ(writingChanges_, (std::vector<bool>{false, true}));
    EXPECT_TRUE(lines.contains("Mirola take: writing goes on"));
}

TEST_F(TakeWriterTest, pauseBetweenAppendsIsNotAStall) {
    auto writer = make();
    feed(*writer, 0.5);
    sinks_.sinks[0]->ready = false;
    feed(*writer, 2.0);
    queue_->advance(2.0);  // nothing arrives
    // 2.0 + 0.9 s of refused media stay under the 3 s limit. Had the 2 s pause been counted too,
    // the sum of 4.9 s would have ended the part.
    feed(*writer, 0.9);
    EXPECT_TRUE(writingChanges_.empty());
    EXPECT_EQ(sinks_.sinks.size(), 1u);
}

TEST_F(TakeWriterTest, sizeChangeClosesThePartAndTheNextStartsAtTheHeldPicture) {
    log::CaptureLines lines;
    auto writer = make();
    feed(*writer, 1.0);
    // Keeps part 1 waiting after it is asked to finish, so the test can show that a new part opens
    // meanwhile and that the take waits for the old one.
    sinks_.sinks[0]->completeOnFinish = false;
    const double changed = queue_->now();
    // The first picture of the new size closes part 1 and is held. The next sound opens part 2,
    // whose session starts at this picture's time rather than at the sound's, so no picture is
    // lost at the change.
    writer->appendVideo(frame(128, 72), changed);
    queue_->advance(0.02);
    writer->appendVideo(frame(128, 72), queue_->now());
    queue_->advance(0.02);
    EXPECT_TRUE(sinks_.sinks[0]->finishAsked);
    EXPECT_TRUE(lines.contains("Mirola take: part 1 ends for a new picture format; the take goes on in a new part"));
    feed(*writer, 1.0, true, true, 128);
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_EQ(sinks_.sinks[1]->path, path("Program part 2.mp4"));
    EXPECT_DOUBLE_EQ(sinks_.sinks[1]->sessionStart, changed);
    EXPECT_EQ(sinks_.sinks[1]->settings.encode->width, 128);
    EXPECT_EQ(sinks_.sinks[1]->videoTimes.front(), changed);

    // The closed part's finish is awaited at the end.
    std::optional<std::vector<std::string>> parts;
    writer->finish([&](std::vector<std::string> p) { parts = std::move(p); });
    queue_->advance(1.0);
    // Part 2 can finish by now, but the list is not delivered while part 1 is still open.
    EXPECT_FALSE(parts);
    sinks_.sinks[0]->complete();
    queue_->advance(0.1);
    ASSERT_TRUE(parts);
    // The parts come in the order of the take, although part 1 was the last to complete.
    EXPECT_EQ(*parts, (std::vector<std::string>{path("Program.mp4"), path("Program part 2.mp4")}));
}

// Every picture handed to the writer is counted once: kept when it is in a
// delivered part, else dropped, wherever it was let go.
TEST_F(TakeWriterTest, everyPictureHandedIsCountedKeptOrDropped) {
    auto writer = make();
    int handed = 0;
    // Pictures go in only through this helper, so the tally can't miss one.
    const auto picture = [&](double t, int width = 64) {
        writer->appendVideo(frame(width, width * 9 / 16), t);
        ++handed;
    };
    const auto step = [&](bool sound) {
        // Time moves before the picture is stamped, so a step's picture is later than the sound
        // that opened the part.
        queue_->advance(1.0 / 30);
        picture(queue_->now());
        if (sound) writer->appendSound(block(), queue_->now());
    };
    picture(queue_->now());  // no part yet
    queue_->advance(0.01);
    writer->appendSound(block(), queue_->now());
    for (int i = 0; i < 10; ++i) step(true);  // part 1 takes them
    sinks_.sinks[0]->ready = false;
    for (int i = 0; i < 5; ++i) step(false);  // no room in the part
    sinks_.sinks[0]->ready = true;
    picture(queue_->now() - 0.5);  // out of order
    // Part 1 fails on a picture and is cut back to nothing at delivery:
    // the pictures it took are lost with it.
    sinks_.sinks[0]->failNextAppend = true;
    step(false);
    // Outlasts the 1 s pause after a failed part, so the next sound may open part 2.
    queue_->advance(1.5);
    const double beforePart2 = queue_->now();
    queue_->advance(0.01);
    writer->appendSound(block(), queue_->now());
    queue_->runUntilIdle();
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    picture(beforePart2);  // stamped before part 2 starts
    for (int i = 0; i < 4; ++i) step(true);
    picture(queue_->now() + 0.001, 128);  // a new size, held for a part that never comes
    const auto delivered = finish(*writer);
    EXPECT_EQ(delivered, std::vector<std::string>{path("Program part 2.mp4")});

    const auto counted = writer->pictures();
    EXPECT_EQ(counted.kept, 4);
    EXPECT_EQ(counted.kept, int64_t(sinks_.sinks[1]->videoTimes.size()));
    // 24 pictures are handed over: 1 before any part, 10 taken by part 1, 5 without room, 1 out of
    // order, 1 that fails, 1 too early for part 2, 4 taken by it and 1 held at the end. 4 are
    // kept, so 20 must be counted as dropped.
    EXPECT_EQ(counted.kept + counted.dropped, handed);
    for (const auto& sink : sinks_.sinks)
        for (const double t : sink->videoTimes) EXPECT_GE(t, sink->sessionStart) << sink->path;
}

TEST_F(TakeWriterTest, heldPicturesAreBounded) {
    auto writer = make();
    feed(*writer, 0.5);
    // Fails and blocks new parts, so pictures of the new size pile up.
    sinks_.sinks[0]->failNextAppend = true;
    // The first picture of this feed breaks part 1, and the 1 s pause that follows keeps a new
    // part from opening.
    feed(*writer, 0.1);
    const double first = queue_->now();
    // All are sent without moving the clock, so no sound and no retry can come between them.
    for (int i = 0; i < 121; ++i) writer->appendVideo(frame(128, 72), first + 0.001 * i);
    queue_->runUntilIdle();
    // Sound now opens a part: the 121st picture dropped every held one.
    queue_->advance(1.0);
    writer->appendSound(block(), queue_->now());
    queue_->runUntilIdle();
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_TRUE(sinks_.sinks[1]->videoTimes.empty());
    // With no held picture left the session starts at the sound. Had any been kept, it would start
    // at that picture, about a second earlier.
    EXPECT_DOUBLE_EQ(sinks_.sinks[1]->sessionStart, queue_->now());
}

// A part that fails soon after its start brings a pause of 1 s, so a lasting fault can't open part
// after part. One that ran long is replaced at the next sound.
TEST_F(TakeWriterTest, failureRetryDependsOnHowLongThePartRan) {
    log::CaptureLines lines;
    auto writer = make();
    feed(*writer, 0.5);
    sinks_.sinks[0]->fail(MediaError::posix(EIO, "write"));
    feed(*writer, 0.5);  // within the 1 s pause: no new part
    EXPECT_EQ(sinks_.sinks.size(), 1u);
    EXPECT_TRUE(lines.contains("Mirola take: part 1 stopped (write: Input/output error); the take goes on"));
    // Together with the 0.5 s above this makes 1.1 s since the failure, just past the pause.
    feed(*writer, 0.6);
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_EQ(sinks_.sinks[1]->path, path("Program part 2.mp4"));

    feed(*writer, 10.0);
    sinks_.sinks[1]->fail(MediaError::posix(EIO, "write"));
    // Three steps are far shorter than the pause, so part 3 can only be there if none was applied.
    feed(*writer, 0.1);  // ran long with samples: the next sound starts a part
    ASSERT_EQ(sinks_.sinks.size(), 3u);
    EXPECT_EQ(sinks_.sinks[2]->path, path("Program part 3.mp4"));
    EXPECT_EQ(writer->failures(), 2);
}

TEST_F(TakeWriterTest, aStoppedPartSaysTheTakeGoesOnOnlyWhereItDoes) {
    struct Case {
        const char* what;
        std::optional<MediaError> whileWriting;  // else the part fails as it finishes
        std::string line;
        bool goesOn;
    };
    // The quota case carries its errno inside an FFmpeg error, so the full disk has to be
    // recognised in that form too. Its line is checked only up to the error text.
    const Case cases[] = {
        {"a write fails", MediaError::posix(EIO, "write"), "part 1 stopped (write: Input/output error)", true},
        // The take stops for a full disk: no new part is promised on it.
        {"the disk is full", MediaError::posix(ENOSPC, "write"), "part 1 stopped (write: No space left on device)",
         false},
        {"the quota is used up", MediaError::ffmpeg(-EDQUOT, "write", EDQUOT), "part 1 stopped (write: ", false},
        // The file ends with this part.
        {"the last part fails to finish", std::nullopt, "part 1 stopped (", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same file name, and a file left by the one before would make the
        // writer refuse it. The sinks are cleared so that index 0 is this case's first part.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sinks_.sinks.clear();
        log::CaptureLines lines;
        auto writer = make();
        feed(*writer, 1.5);
        ASSERT_EQ(sinks_.sinks.size(), 1u);
        if (c.whileWriting) {
            sinks_.sinks[0]->fail(*c.whileWriting);
            // Lets the failure be handled while the take is still running; finishing straight away
            // would make this the last part.
            feed(*writer, 0.1);
        } else {
            sinks_.sinks[0]->failOnFinish = true;
        }
        finish(*writer);
        EXPECT_TRUE(lines.contains("Mirola take: " + c.line));
        EXPECT_EQ(lines.contains("the take goes on in a new part"), c.goesOn);
        EXPECT_EQ(writer->failures(), 1);
    }
}

TEST_F(TakeWriterTest, aPartThatTookNothingLeavesNoFileAndGivesBackItsNumber) {
    auto writer = make();
    feed(*writer, 0.5);
    // Set before part 1 is stopped, so that it is in force when the factory makes the next sink.
    sinks_.failFirstAppend = true;
    sinks_.sinks[0]->fail(MediaError::posix(EIO, "write"));
    // 1.2 s get past the 1 s pause with little to spare, so part 2 is tried once and its own pause
    // is still running at the end.
    feed(*writer, 1.2);  // part 2 opens and fails at its first append
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_EQ(sinks_.sinks[1]->path, path("Program part 2.mp4"));
    EXPECT_FALSE(fs::exists(path("Program part 2.mp4")));
    sinks_.failFirstAppend = false;
    feed(*writer, 1.2);
    ASSERT_EQ(sinks_.sinks.size(), 3u);
    // Part 2's first attempt left no file, so its number is free again and the names have no gap.
    EXPECT_EQ(sinks_.sinks[2]->path, path("Program part 2.mp4"));
    // Part 1 is broken and its fake file holds no fragment: only part 2 goes.
    EXPECT_EQ(finish(*writer), std::vector<std::string>{path("Program part 2.mp4")});
}

TEST_F(TakeWriterTest, anExistingPartNameIsSkipped) {
    std::ofstream(path("Program part 2.mp4")) << "someone else's";
    auto writer = make();
    feed(*writer, 0.5);
    sinks_.sinks[0]->fail(MediaError::posix(EIO, "write"));
    // Long enough for several pauses, so the test holds whether or not the taken name costs a
    // retry.
    feed(*writer, 3.5);
    // No sink is made for the taken name: the check comes before anything could open that file.
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_EQ(sinks_.sinks[1]->path, path("Program part 3.mp4"));
}

TEST_F(TakeWriterTest, stalledPartIsAbandonedCancelledAndCutAtDelivery) {
    log::CaptureLines lines;
    auto writer = make();
    feed(*writer, 1.0);
    sinks_.sinks[0]->ready = false;
    // The stall is found after 3.0 s, and the 0.2 s left over are enough for the next sound to
    // open part 2. A failed short part would have needed a 1 s pause here.
    feed(*writer, 3.2);
    EXPECT_TRUE(sinks_.sinks[0]->cancelled);
    EXPECT_TRUE(lines.contains("Mirola take: part 1 stopped ("));
    // The next sound goes on in part 2 at once.
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    // Only changes are reported: one false when the stall is found, one true when part 2 takes
    // media.
    EXPECT_EQ(writingChanges_, (std::vector<bool>{false, true}));
    EXPECT_EQ(sinks_.sinks[1]->path, path("Program part 2.mp4"));
    // The fake's file holds no fragment, so the abandoned part is left out.
    EXPECT_EQ(finish(*writer), std::vector<std::string>{path("Program part 2.mp4")});
}

TEST_F(TakeWriterTest, abandonedWritersAliveAreBounded) {
    auto writer = make();
    // Each round blocks the newest part for longer than the stall limit. While the bound isn't
    // reached, the feed also opens the next part, so round i begins with i + 1 sinks.
    for (size_t i = 0; i < TakeWriter::maxAbandonedAlive; ++i) {
        feed(*writer, 0.5);
        ASSERT_EQ(sinks_.sinks.size(), i + 1);
        sinks_.sinks.back()->closeOnCancel = false;  // its thread hangs on the disk
        sinks_.sinks.back()->ready = false;
        feed(*writer, 3.2);
    }
    feed(*writer, 1.5);
    // With the bound reached no part opens, however much sound arrives, so hung sinks can't pile
    // up without end.
    EXPECT_EQ(sinks_.sinks.size(), TakeWriter::maxAbandonedAlive);
    // Once one given-up sink has closed there is room again, and the next feed may open a part.
    sinks_.sinks[0]->isClosed = true;
    feed(*writer, 1.5);
    EXPECT_EQ(sinks_.sinks.size(), TakeWriter::maxAbandonedAlive + 1);
}

TEST_F(TakeWriterTest, lastPartThatDoesNotFinishInTimeIsLeftOut) {
    log::CaptureLines lines;
    auto writer = make();
    feed(*writer, 1.0);
    sinks_.sinks[0]->completeOnFinish = false;
    std::optional<std::vector<std::string>> parts;
    writer->finish([&](std::vector<std::string> p) { parts = std::move(p); });
    // Stops just short of the 30 s limit; the next step goes to 30.1 s.
    queue_->advance(29.9);
    EXPECT_FALSE(parts);
    queue_->advance(0.2);
    ASSERT_TRUE(parts);
    // The only part is unfinished, so the list is empty rather than naming a file still being
    // written. The flag below tells this apart from a take that recorded nothing.
    EXPECT_TRUE(parts->empty());
    EXPECT_TRUE(writer->finishTimedOut());
    EXPECT_TRUE(lines.contains("Mirola take: its last part didn't finish within 30.0 s; it goes once it does"));
    // Appends after finish are ignored.
    feed(*writer, 0.5);
    EXPECT_EQ(sinks_.sinks.size(), 1u);
}

TEST_F(TakeWriterTest, fullDiskIsReportedAndClearedByTheNextPart) {
    log::CaptureLines lines;
    auto writer = make();
    // The sink is made but can't write its header, so the file it may have begun has to be removed
    // as well.
    sinks_.failStart = true;
    feed(*writer, 0.5);
    EXPECT_TRUE(writer->outOfRoom());
    EXPECT_TRUE(lines.contains("Mirola take: a part could not start: header: No space left on device"));
    EXPECT_FALSE(fs::exists(path("Program.mp4")));
    sinks_.failStart = false;
    // Outlasts the pause after the failed start; the part that then opens is what clears the flag.
    feed(*writer, 1.2);
    EXPECT_FALSE(writer->outOfRoom());
    // A used-up quota counts as no room just like a full disk.
    sinks_.sinks.back()->fail(MediaError::posix(EDQUOT, "write"));
    feed(*writer, 0.1);
    EXPECT_TRUE(writer->outOfRoom());
    // Now the factory itself fails and no sink comes into being. The flag must stay set, since no
    // part has opened since.
    sinks_.failCreate = MediaError::posix(ENOSPC, "open");
    feed(*writer, 1.2);
    EXPECT_TRUE(writer->outOfRoom());
    sinks_.failCreate.reset();
    feed(*writer, 1.2);
    EXPECT_FALSE(writer->outOfRoom());
}

Bytes hexBytes(const std::string& text) {
    Bytes out;
    // Reads two digits at a time; a single digit left at the end is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(TakeWriterTest, passThroughHoldsKeyFramesAndFollowsParameterSets) {
    const std::string sps360 = "000000016742c01ed900a02ff970110000030001000003003c0f162e48" "0000000168cb83cb20";
    const std::string sps1080 = "0000000167640028acd940780227e5c044000003000400000300f03c60c658" "0000000168ef8fcb";
    auto unit = [](const std::string& text) { return std::make_shared<const Bytes>(hexBytes(text)); };
    auto writer = make("Copy.mp4", TakeVideo::passthrough);
    // Sound can't open a part here, because in a copy the format comes from the parameter sets
    // sent with a key frame.
    writer->appendSound(block(), queue_->now());  // no picture format yet: dropped
    queue_->advance(0.02);
    // A picture that isn't a key frame can't be decoded on its own, so nothing is held until the
    // first key frame arrives.
    writer->appendAccessUnit(unit("0000000141aa"), false, queue_->now());  // no key frame yet
    queue_->advance(0.02);
    const double key = queue_->now();
    writer->appendAccessUnit(unit(sps360 + "0000000165bb"), true, key);
    queue_->advance(0.02);
    writer->appendAccessUnit(unit("0000000141cc"), false, queue_->now());
    queue_->advance(0.02);
    writer->appendSound(block(), queue_->now());
    queue_->runUntilIdle();
    ASSERT_EQ(sinks_.sinks.size(), 1u);
    const auto& first = *sinks_.sinks[0];
    ASSERT_TRUE(first.settings.passthrough);
    // A part either copies or encodes: with passthrough settings present there must be no encoder
    // settings.
    EXPECT_FALSE(first.settings.encode);
    EXPECT_EQ(first.settings.passthrough->width, 640);
    EXPECT_EQ(first.settings.passthrough->height, 360);
    // The session starts at the held key frame, not at the later sound, so the copy begins with a
    // picture that can be decoded.
    EXPECT_DOUBLE_EQ(first.sessionStart, key);
    EXPECT_EQ(first.videoTimes.size(), 2u);  // the held key frame and its follower

    // New parameter sets on a key frame: a new part for the new format.
    queue_->advance(0.02);
    writer->appendAccessUnit(unit(sps1080 + "0000000165dd"), true, queue_->now());
    queue_->advance(0.02);
    // The key frame above only closes part 1 and is held; it takes this sound to open part 2.
    writer->appendSound(block(), queue_->now());
    queue_->runUntilIdle();
    ASSERT_EQ(sinks_.sinks.size(), 2u);
    EXPECT_TRUE(sinks_.sinks[0]->finishAsked);
    EXPECT_EQ(sinks_.sinks[1]->settings.passthrough->width, 1920);
    EXPECT_EQ(sinks_.sinks[1]->settings.passthrough->height, 1080);
    // The key frame with the new sets goes into part 2 alone; part 1 must not get a picture its
    // own sets don't describe.
    EXPECT_EQ(sinks_.sinks[1]->videoTimes.size(), 1u);
    EXPECT_EQ(finish(*writer), (std::vector<std::string>{path("Copy.mp4"), path("Copy part 2.mp4")}));
}

TEST(TakeWriterErrors, outOfRoomDirectlyOrUnderneath) {
    MediaError posix28 = MediaError::posix(28);
    MediaError ffmpeg;
    ffmpeg.domain = MediaError::Domain::ffmpeg;
    // FFmpeg reports system errors as negated errno values, so the sign has to be undone before
    // comparing.
    ffmpeg.code = -ENOSPC;
    MediaError wrapped;
    // The outer error says nothing about room by itself; the answer must come from the one
    // underneath.
    wrapped.underlying = std::make_shared<MediaError>(posix28);
    MediaError other = MediaError::posix(EIO);
    EXPECT_TRUE(TakeWriter::isOutOfRoom(posix28));
    EXPECT_TRUE(TakeWriter::isOutOfRoom(ffmpeg));
    EXPECT_TRUE(TakeWriter::isOutOfRoom(wrapped));
    EXPECT_TRUE(TakeWriter::isOutOfRoom(MediaError::posix(EDQUOT)));
    EXPECT_FALSE(TakeWriter::isOutOfRoom(other));
    // No error at all is a valid argument and means that there is room.
    EXPECT_FALSE(TakeWriter::isOutOfRoom(std::nullopt));
}

TEST(TakeWriterKeys, everySpellingOfOneFileHasOneKey) {
    const auto dir = fs::temp_directory_path() / ("mirola-keys-" + std::to_string(::getpid()));
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The folder x doesn't exist, so the key can't depend on each step of the path being on disk.
    EXPECT_EQ(TakeWriter::key((dir / "link/./x/../Take.mp4").string()), TakeWriter::key((dir / "real/Take.mp4").string()));
    // The existing front of the path is resolved and the rest is added as written, which gives a
    // file a key before it is created. The expected side is resolved too, as the temporary folder
    // may itself lie behind a link.
    EXPECT_EQ(TakeWriter::key((dir / "link/new/Take.mp4").string()), (fs::canonical(dir / "real") / "new/Take.mp4").string());
    fs::remove_all(dir);
}

TEST(TakeSettingsTest, bytesPerMinute) {
    // Program settings give 10,000,000 bits of picture and 128,000 of sound per second. Divided by
    // 8 and times 60 that is 75,960,000 bytes a minute, and the expected figure is exactly twice
    // as much.
    EXPECT_EQ(TakeSettings::program().bytesPerMinute(), 151'920'000);
    EXPECT_EQ(TakeSettings::camera().bytesPerMinute(), 91'920'000);
}

}  // namespace
}  // namespace mirola
