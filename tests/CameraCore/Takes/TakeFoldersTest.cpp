// Take folders on real files: names, new takes, parts order, delivery with
// real joins, the launch sweep over a tree left by a crashed run.
#include "CameraCore/Takes/TakeFolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "CameraCore/Takes/RecordOrders.h"
#include "CameraCore/Takes/TakeRepair.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/MoveNoReplace.h"
#include "tests/CameraCore/Takes/TakeFixtures.h"
#include "tests/Support/FuseFolder/FuseFolder.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

const std::string stamp = "14 Dec 21.45";  // 1797284730 in UTC (the tests run with TZ=UTC)
// An en dash (U+2013) in UTF-8, with a space on each side.
const std::string dash = " \xE2\x80\x93 ";

// Lists direct entries only, folders such as ".parts" included. The error code makes a missing
// folder give an empty set instead of an exception.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

TEST(TakeNames, stampAndFileNames) {
    const TakeName name(std::chrono::system_clock::from_time_t(1797284730));
    EXPECT_EQ(name.stamp(), stamp);
    // The day has no leading zero, and a dot stands between hours and minutes.
    EXPECT_EQ(TakeName(std::chrono::system_clock::from_time_t(1772719620)).stamp(), "5 Mar 14.07");
    EXPECT_EQ(name.folder(), "Mirola " + stamp);
    EXPECT_EQ(name.program(), "Mirola " + stamp + dash + "Program");
    EXPECT_EQ(name.camera(2, "Front/Left: Cam"), "Mirola " + stamp + dash + "Camera 2 (Front-Left- Cam)");
    // A label with nothing but spaces drops the parentheses too, so no empty "()" is left in the
    // name.
    EXPECT_EQ(name.camera(2, "   "), "Mirola " + stamp + dash + "Camera 2");
    EXPECT_EQ(name.phone(""), "Mirola " + stamp + dash + "Camera");
    EXPECT_EQ(name.phone("Ana's phone"), "Mirola " + stamp + dash + "Ana's phone");
}

TEST(TakeNames, safeNames) {
    const std::string twoByte = "\xC3\xA9";  // é
    std::string manyTwoByte;
    // 100 letters of two bytes make 200 bytes. The expected cut at 120 bytes keeps 60 letters,
    // which shows that the limit counts bytes, not characters.
    for (int i = 0; i < 100; ++i) manyTwoByte += twoByte;
    struct Case {
        const char* what;
        std::string in;
        std::string want;
    };
    // Two cases meet the 120-byte limit at an awkward spot: 119 letters and a space are cut to 120
    // bytes and then lose the trailing space, and a four-byte emoji after 118 letters would end at
    // 122, so it is dropped whole. Some literals are split in two because a hex escape takes in
    // every hex digit that follows: "\xAE" joined to "evil" would swallow the "e".
    const Case cases[] = {
        {"slash and colon", "Front/Left: Cam", "Front-Left- Cam"},
        {"200 ASCII letters", std::string(200, 'a'), std::string(120, 'a')},
        {"two-byte letters", manyTwoByte, manyTwoByte.substr(0, 120)},
        {"space at the cut", std::string(119, 'a') + " bcd", std::string(119, 'a')},
        {"controls and newlines", "Cam\x01\x1b[31m\nera\t1", "Cam[31mera1"},
        {"bidi overrides", "\xE2\x80\xAE" "evil\xE2\x81\xA6txt", "eviltxt"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "abc"},
        {"invalid UTF-8", "cam\xFF\xFEra", "cam\xEF\xBF\xBD\xEF\xBF\xBDra"},
        {"dot-dot and slashes", "../../etc", "..-..-etc"},
        {"only spaces", "  \t ", ""},
        {"emoji kept whole", std::string(118, 'a') + "\xF0\x9F\x91\x8D", std::string(118, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(TakeName::safe(c.in), c.want) << c.what;
}

TEST(TakeRoom, minutesFromBytes) {
    constexpr auto most = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(RecordDesk::roomMinutes(1'000'000'000, RecordChoice::programAndCameras, 2), 2);
    // The division gives 6 whole minutes, and the camera count of 7 has no effect when only the
    // program is recorded.
    EXPECT_EQ(RecordDesk::roomMinutes(1'000'000'000, RecordChoice::programOnly, 7), 1'000'000'000 / 151'920'000);
    // With no camera to record nothing uses up the disk, so the answer is the largest value rather
    // than a division by zero. A negative count below is treated the same way.
    EXPECT_EQ(RecordDesk::roomMinutes(1'000'000'000, RecordChoice::camerasOnly, 0), most);
    EXPECT_EQ(RecordDesk::roomMinutes(-5, RecordChoice::programOnly, 0), 0);
    EXPECT_EQ(RecordDesk::roomMinutes(1'000'000'000, RecordChoice::camerasOnly, -3), most);
    EXPECT_EQ(MacTakeFolder::freeMinutes("/", 0), 0);
    // None of these nested folders has to exist: the free room must still be found for a path that
    // has not been made yet.
    EXPECT_GT(MacTakeFolder::freeMinutes(fs::temp_directory_path() / "no" / "such" / "folder", 1), 0);
    EXPECT_STREQ(rawValue(RecordChoice::camerasOnly), "camerasOnly");
}

#ifndef MIROLA_FUSE_FOLDER
// Lets the file compile when the build does not define the macro.
#define MIROLA_FUSE_FOLDER ""
#endif

// Fails the way a system call does, with errno set and -1 returned, so the lambdas below can take
// the place of the real move calls.
int refuseWith(int error) {
    errno = error;
    return -1;
}

// Gives each test its own folder tree and puts the process-wide move calls back afterwards. The
// helpers build takes with real encoded parts and check what a delivery made of them.
class TakeFolderTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart. The last level, "Mirola", is the
        // takes root; its parent belongs to the test as well, so other folders can sit beside the
        // root and are removed with it.
        root_ = fs::temp_directory_path() / ("mirola-folders-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name()) /
                "Mirola";
        fs::remove_all(root_.parent_path());
    }
    void TearDown() override {
        // moveCalls() hands out a reference to shared state, so a replacement left in place would
        // reach the tests that run next.
        paths::moveCalls() = realMoves_;
        fs::remove_all(root_.parent_path());
    }

    // Runs of X: two parts of one size (joined), then a lone part of
    // another (moved); an older X.mp4 already in the take folder.
    fs::path takeToDeliver() {
        const fs::path t = take("T", {{320, 1.0}, {320, 1.0}, {640, 1.0}});
        std::ofstream(t / "X.mp4") << "an older X";
        return t;
    }
    void expectDelivered(const fs::path& t, const std::vector<fs::path>& delivered) {
        std::vector<std::string> got;
        for (const auto& p : delivered) got.push_back(p.filename().string());
        // X.mp4 is taken by the older file, so the joined run gets "(2)" and the lone part "(3)",
        // in the order of the runs.
        EXPECT_EQ(got, (std::vector<std::string>{"X (2).mp4", "X (3).mp4"}));
        EXPECT_EQ(names(t), (std::set<std::string>{"X.mp4", "X (2).mp4", "X (3).mp4"}));
        // Two parts of one second each add up to about 2.0, which shows that both went into the
        // joined file.
        EXPECT_NEAR(std::stod(test::probe((t / "X (2).mp4").string())["format.duration"]), 2.0, 0.1);
        EXPECT_EQ(test::probe((t / "X (3).mp4").string())["stream0.width"], "640");
    }

    // Copied while the fixture is constructed, before a test body can replace the calls.
    const paths::MoveCalls realMoves_ = paths::moveCalls();

    // A take folder with the given parts of file "X" (each: size and seconds;
    // size 0 writes a file that is not a movie).
    fs::path take(const std::string& name, const std::vector<std::pair<int, double>>& parts,
                  const std::string& file = "X") {
        const fs::path t = root_ / name;
        fs::create_directories(t / ".parts" / file);
        for (size_t i = 0; i < parts.size(); ++i) {
            // The first part carries the plain file name and numbering starts at 2: three parts of
            // X are "X.mp4", "X part 2.mp4" and "X part 3.mp4".
            const fs::path p = t / ".parts" / file / (i == 0 ? file + ".mp4" : file + " part " + std::to_string(i + 1) + ".mp4");
            if (parts[i].first == 0)
                std::ofstream(p) << "not a movie";
            else
                EXPECT_TRUE(test::writePart(p.string(), parts[i].first, parts[i].first * 9 / 16, parts[i].second));
        }
        return t;
    }

    fs::path root_;
};

TEST_F(TakeFolderTest, newTakesInOneMinuteAreNumbered) {
    const MacTakeFolder folder(root_);
    const TakeName name{stamp};
    const auto first = folder.newTake(name);
    // The same name is asked for again without waiting, so the folder already on disk is what
    // pushes the number up. Take folders get a bare " 2", unlike delivered files, which get "
    // (2)".
    const auto second = folder.newTake(name);
    const auto third = folder.newTake(name);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.folder, root_ / ("Mirola " + stamp));
    EXPECT_EQ(second.folder, root_ / ("Mirola " + stamp + " 2"));
    EXPECT_EQ(third.folder, root_ / ("Mirola " + stamp + " 3"));
    EXPECT_TRUE(fs::is_directory(third.folder / ".parts"));
    std::error_code ec;
    // partsFolder also creates the folder it names, as the next check shows.
    EXPECT_EQ(folder.partsFolder(first.folder, "X", ec), first.folder / ".parts" / "X");
    EXPECT_TRUE(fs::is_directory(first.folder / ".parts" / "X"));
}

TEST_F(TakeFolderTest, partsAreOrderedByNumber) {
    const fs::path dir = root_ / "p";
    fs::create_directories(dir);
    // The files are created out of order, mixed with entries that must be left out: another
    // extension, a text file, and an unfinished join that does end in .mp4 but starts with
    // ".joining-".
    for (const char* n : {"X part 10.mp4", "X part 9.mp4", "X.mp4", "X part 2.mp4", "X.mov", ".joining-X.mp4",
                          "notes.txt", "X part two.mp4"})
        std::ofstream(dir / n) << "x";
    std::vector<std::string> got;
    for (const auto& p : MacTakeFolder::parts(dir)) got.push_back(p.filename().string());
    // Plain text order would put part 10 before part 2. A part whose number cannot be read is
    // still listed, ahead of X.mp4, so that its pictures are not lost from sight.
    EXPECT_EQ(got, (std::vector<std::string>{"X part two.mp4", "X.mp4", "X part 2.mp4", "X part 9.mp4", "X part 10.mp4"}));
    EXPECT_EQ(MacTakeFolder::parts(dir, "mov").size(), 1u);
    // A missing folder counts as having no parts and is not an error.
    EXPECT_TRUE(MacTakeFolder::parts(root_ / "missing").empty());
}

TEST_F(TakeFolderTest, deliveryJoinsRunsMovesLonePartsAndKeepsTheRestLoose) {
    const MacTakeFolder folder(root_);
    // Run 1: a part and one that is not a movie (it joins the run before
    // it), so the join fails and both are kept loose; run 2: two parts of
    // another size, joined; run 3: a lone part, moved.
    const fs::path t = take("T", {{320, 1.0}, {0, 0}, {640, 1.0}, {640, 1.0}, {320, 1.0}});
    // Occupies a name that a loose part would otherwise get, to show that delivery steps around
    // files it did not make.
    std::ofstream(t / "X part 2.mp4") << "someone's";
    log::CaptureLines lines;
    const auto delivered = folder.deliver(t, "X");
    std::vector<std::string> got;
    for (const auto& p : delivered) got.push_back(p.filename().string());
    // Loose parts are numbered by the next free name, not by their old one: the first becomes part
    // 1, and the second skips the occupied part 2 and becomes part 3. X.mp4 is still free for the
    // joined run, so the lone last part becomes "X (2).mp4".
    EXPECT_EQ(got, (std::vector<std::string>{"X part 1.mp4", "X part 3.mp4", "X.mp4", "X (2).mp4"}));
    EXPECT_TRUE(lines.contains("Mirola take: 2 parts of X could not be joined ("));
    EXPECT_FALSE(fs::exists(t / ".parts"));
    EXPECT_EQ(names(t), (std::set<std::string>{"X part 1.mp4", "X part 2.mp4", "X part 3.mp4", "X.mp4", "X (2).mp4"}));
    auto joined = test::probe((t / "X.mp4").string());
    // Width 640 and two seconds identify run 2. Run 3 has the same size as run 1 but stays
    // separate, because only neighbouring parts form a run.
    EXPECT_EQ(joined["stream0.width"], "640");
    EXPECT_NEAR(std::stod(joined["format.duration"]), 2.0, 0.1);
    EXPECT_EQ(test::probe((t / "X (2).mp4").string())["stream0.width"], "320");
}

TEST_F(TakeFolderTest, deliveryNamesAroundExistingFilesAndLeavesNothingBehind) {
    const MacTakeFolder folder(root_);
    const fs::path t = take("T", {{320, 1.0}});
    std::ofstream(t / "X.mp4") << "an older X";
    const auto delivered = folder.deliver(t, "X");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], t / "X (2).mp4");
    EXPECT_EQ(names(t), (std::set<std::string>{"X.mp4", "X (2).mp4"}));

    const fs::path empty = root_ / "E";
    fs::create_directories(empty / ".parts" / "X");
    EXPECT_TRUE(folder.deliver(empty, "X").empty());
    // Y never had a parts folder, which must give an empty result just like X's empty one.
    EXPECT_TRUE(folder.deliver(empty, "Y").empty());
    EXPECT_FALSE(fs::exists(empty / ".parts"));
}

TEST_F(TakeFolderTest, deliveryWhereTheFileSystemRefusesTheNoReplaceFlag) {
    const MacTakeFolder folder(root_);
    struct Case {
        const char* name;
        paths::MoveCalls calls;
    };
    // The first call of each pair is the rename that refuses to replace, the second is the hard
    // link. EINVAL is how a file system says it does not know the rename flag; EPERM in the second
    // case rules out links too, so delivery needs yet another way.
    const Case cases[] = {
        {"links work", {[](const char*, const char*) { return refuseWith(EINVAL); }, realMoves_.link}},
        {"no links",
         {[](const char*, const char*) { return refuseWith(EINVAL); },
          [](const char*, const char*) { return refuseWith(EPERM); }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        paths::moveCalls() = c.calls;
        const fs::path t = takeToDeliver();
        log::CaptureLines lines;
        // The outcome must be the same as with a working flag: same names, same order, and the
        // older X.mp4 still there.
        expectDelivered(t, folder.deliver(t, "X"));
        EXPECT_FALSE(lines.contains("could not be moved"));
        // Both cases build a take called "T", so the first must be gone before the second is made.
        fs::remove_all(t);
    }
}

TEST_F(TakeFolderTest, aMoveThatFailsSaysWhyAndKeepsTheParts) {
    const MacTakeFolder folder(root_);
    // EACCES is a real failure, not a missing feature. Links still work here, so a delivery that
    // fell back to them would succeed and fail this test.
    paths::moveCalls().renameNoReplace = [](const char*, const char*) { return refuseWith(EACCES); };
    const fs::path t = takeToDeliver();
    log::CaptureLines lines;
    int unmoved = 0;
    EXPECT_TRUE(folder.deliver(t, "X", "mp4", &unmoved).empty());
    EXPECT_EQ(unmoved, EACCES) << "the delivery says why its parts stay";
    // Both messages name "X (2).mp4" as the target: the joined file never got that name, so it was
    // still free when the lone part was tried.
    EXPECT_TRUE(lines.contains("Mirola take: .joining-X.mp4 could not be moved to X (2).mp4 (Permission denied)"));
    EXPECT_TRUE(lines.contains("Mirola take: X part 3.mp4 could not be moved to X (2).mp4 (Permission denied)"));
    // The join was whole: it is the move that failed, and the log says so.
    EXPECT_FALSE(lines.contains("the joined file is short"));
    // All three source parts survive, although two of them had already been joined. They may be
    // removed only once the joined file has reached its place.
    EXPECT_EQ(MacTakeFolder::parts(t / ".parts" / "X").size(), 3u);
    EXPECT_EQ(names(t), (std::set<std::string>{"X.mp4", ".parts"}));
}

TEST_F(TakeFolderTest, takesAreDeliveredOnAFuseMountThatRefusesTheNoReplaceFlag) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "links work" : "no links");
        const fs::path under = root_.parent_path() / (links ? "links" : "no-links");
        test::FuseFolder mount(MIROLA_FUSE_FOLDER, under, links);
        // A skip leaves the whole test, so the second kind of mount is not tried either.
        if (!mount.skipWhy().empty()) GTEST_SKIP() << mount.skipWhy();
        const fs::path root = mount.path() / "Mirola";
        const MacTakeFolder folder(root);
        const auto made = folder.newTake(TakeName{stamp});
        ASSERT_FALSE(made.error);
        const fs::path t = made.folder;
        // The parts written through the mount, as a take writes them.
        std::error_code ec;
        const fs::path parts = folder.partsFolder(t, "X", ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(test::writePart((parts / "X.mp4").string(), 320, 180, 1.0));
        ASSERT_TRUE(test::writePart((parts / "X part 2.mp4").string(), 320, 180, 1.0));
        ASSERT_TRUE(test::writePart((parts / "X part 3.mp4").string(), 640, 360, 1.0));
        std::ofstream(t / "X.mp4") << "an older X";
        // The file system itself refuses the flag.
        errno = 0;
        // Y.mp4 does not exist, so the rename cannot fail because of its target. EINVAL therefore
        // proves that this mount really refuses the flag and that the delivery below has to take a
        // fallback.
        EXPECT_NE(::renameat2(AT_FDCWD, (t / "X.mp4").c_str(), AT_FDCWD, (t / "Y.mp4").c_str(), RENAME_NOREPLACE), 0);
        EXPECT_EQ(errno, EINVAL);

        log::CaptureLines lines;
        expectDelivered(t, folder.deliver(t, "X"));
        EXPECT_FALSE(lines.contains("could not be moved"));
        // A parts folder is never moved over another one, empty or not.
        fs::create_directories(t / ".parts" / "Y (2)" / "a");
        fs::create_directories(t / ".parts" / "Y");
        // The target folder is empty, and a plain rename would silently replace an empty folder.
        // EEXIST shows that the fallback checks for the target itself.
        EXPECT_EQ(paths::moveNoReplace(t / ".parts" / "Y (2)", t / ".parts" / "Y"), EEXIST);
        fs::remove(t / ".parts" / "Y");
        EXPECT_EQ(paths::moveNoReplace(t / ".parts" / "Y (2)", t / ".parts" / "Y"), 0);
        // The nested folder shows that the contents moved along with their parent.
        EXPECT_TRUE(fs::exists(t / ".parts" / "Y" / "a"));
    }
}

TEST_F(TakeFolderTest, sweepDeliversWhatACrashedRunLeft) {
    const MacTakeFolder folder(root_);
    // A crashed take: its first part torn mid-fragment, a join cut short.
    const fs::path crashed = take("Mirola 1 Jan 10.00", {{320, 3.0}, {320, 1.0}});
    const fs::path torn = crashed / ".parts" / "X" / "X.mp4";
    // Cutting 3000 bytes off the end imitates a write that stopped halfway, so the end of the
    // first part cannot be read but its earlier pictures can.
    fs::resize_file(torn, fs::file_size(torn) - 3000);
    std::ofstream(crashed / ".parts" / "X" / ".joining-X.mp4") << "half a join";
    // A take whose parts folder is empty, one holding only a part with
    // nothing closed in it, and a delivered one.
    fs::create_directories(root_ / "Mirola 1 Jan 11.00" / ".parts" / "X");
    const fs::path nothing = take("Mirola 1 Jan 12.00", {{0, 0}});
    fs::create_directories(root_ / "Mirola 1 Jan 13.00");
    std::ofstream(root_ / "Mirola 1 Jan 13.00" / "X.mp4") << "done";
    // A QuickTime file's parts are delivered with their own extension.
    const fs::path mov = root_ / "Mirola 1 Jan 14.00";
    fs::create_directories(mov / ".parts" / "Y");
    ASSERT_TRUE(test::writePart((mov / ".parts" / "Y" / "Y.mov").string(), 320, 180, 1.0));

    log::CaptureLines lines;
    const auto delivered = folder.sweep();
    std::set<std::string> got;
    // Paths are compared relative to the root, so they show the take as well as the file. A set is
    // used because the order in which takes are swept is not part of the check.
    for (const auto& p : delivered) got.insert(p.lexically_relative(root_).string());
    EXPECT_EQ(got, (std::set<std::string>{"Mirola 1 Jan 10.00/X.mp4", "Mirola 1 Jan 14.00/Y.mov"}));
    EXPECT_TRUE(lines.contains("Mirola take: a leftover with nothing closed in it is removed"));
    // Neither the parts nor the half-written join may remain beside the delivered file.
    EXPECT_EQ(names(crashed), std::set<std::string>{"X.mp4"});
    // The parts held 3 + 1 = 4 seconds before the tear, and how much it costs depends on where it
    // falls. Anything from 1.9 to 4.1 seconds is accepted.
    EXPECT_NEAR(std::stod(test::probe((crashed / "X.mp4").string())["format.duration"]), 3.0, 1.1);
    EXPECT_FALSE(fs::exists(root_ / "Mirola 1 Jan 11.00"));
    EXPECT_FALSE(fs::exists(nothing));
    // A take without a ".parts" folder is already delivered, so the sweep must leave it alone and
    // not report it.
    EXPECT_EQ(names(root_ / "Mirola 1 Jan 13.00"), std::set<std::string>{"X.mp4"});
    EXPECT_EQ(names(mov), std::set<std::string>{"Y.mov"});
}

TEST_F(TakeFolderTest, noNewTakeWhileTheSweepRuns) {
    const MacTakeFolder folder(root_);
    // Four takes with a join each give the sweep enough work to be caught while it is running.
    for (int i = 0; i < 4; ++i) take("Mirola 1 Jan 0" + std::to_string(i) + ".00", {{320, 2.0}, {320, 2.0}});
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        folder.sweep();
        done = true;
    });
    // Waiting for either condition keeps the test from hanging until the time limit if the sweep
    // ends before it was seen running; the refusal is then not checked.
    ASSERT_TRUE(test::waitFor([&] { return folder.sweeping() || done; }, 30));
    if (!done) {
        const auto refused = folder.newTake(TakeName{stamp});
        EXPECT_EQ(refused.error, std::errc::device_or_resource_busy);
    }
    sweeper.join();
    EXPECT_FALSE(folder.sweeping());
    // The refusal lasts only as long as the sweep: the same folder object accepts a new take
    // afterwards.
    EXPECT_FALSE(folder.newTake(TakeName{stamp}).error);
}

TEST_F(TakeFolderTest, rootFromTheEnvironmentOrTheUsersVideosFolder) {
    ::setenv("MIROLA_TAKES_DIR", root_.c_str(), 1);
    // The variable names the root itself, so no "Mirola" is added to it.
    EXPECT_EQ(takesRoot(), root_);
    ::unsetenv("MIROLA_TAKES_DIR");
    const fs::path config = root_.parent_path() / "config";
    fs::create_directories(config);
    // The leading comment line has to be skipped, and $HOME inside the value has to be expanded
    // from the environment.
    std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", "/home/ana", 1);
    EXPECT_EQ(takesRoot(), fs::path("/home/ana/Filme/Mirola"));
    // The shown form leaves out the home folder and joins the rest with U+203A, a single angle
    // quotation mark, between spaces.
    EXPECT_EQ(takesRootShown(takesRoot()), "Filme \xE2\x80\xBA Mirola");
    // In this file, a folder set to $HOME itself means that it is switched off, so the root falls
    // back to "Videos" under the home folder instead of landing directly in it.
    std::ofstream(config / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME\"\n";
    EXPECT_EQ(takesRoot(), fs::path("/home/ana/Videos/Mirola"));
}

}  // namespace
}  // namespace mirola
