// What a take's file should have had, what it lost, and to what: the
// judgments of a file's count, a phone's rate on its own clock, and the
// program's pictures missed while a phone was silent; as tables.
#include "CameraCore/Takes/TakeFilePictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace mirola {
namespace {

TEST(TakeFilePictures, whatAFileLostAndToWhat) {
    struct Case {
        const char* what;
        TakeFilePictures file;
        int64_t lost, phones;
        bool tooMany, computers;
    };
    const Case cases[] = {
        // Without a rate, what reached the take is what it should have had.
        {"a tenth dropped", {"C", 90, 10}, 10, 0, false, false},
        {"over a tenth dropped", {"C", 89, 11}, 11, 0, true, true},
        // A busy computer never made most of the program: counted too.
        {"the program never made", {"P", 295, 2, 0, 0, 951, 30, 0, true}, 656, 0, true, true},
        {"a tenth never came", {"P", 900, 0, 0, 0, 1000, 30}, 100, 0, false, false},
        // More than its rate reached it (a phone sending faster): none lost.
        {"more than due", {"C", 100, 5, 0, 0, 90, 30}, 5, 0, false, false},
        // A phone's silence: the backlog it sent at once let go, or never
        // sent, is its own; the computer's loss is what is left.
        {"a phone's backlog let go", {"C", 350, 251, 240, 8, 601, 30}, 251, 240, true, false},
        {"a phone's silence never sent", {"C", 360, 0, 0, 8, 600, 30, 240}, 240, 240, true, false},
        {"a phone's silence and a busy computer", {"C", 300, 60, 0, 8, 600, 30, 240}, 300, 240, true, false},
        {"a busy computer besides a phone's silence", {"C", 290, 70, 0, 8, 600, 30, 240}, 310, 240, true, true},
        // The phones' share is never more than what was lost.
        {"silences longer than the loss", {"P", 870, 0, 10, 8, 900, 30, 50, true}, 30, 30, false, false},
        {"the program, lost while a phone was silent", {"P", 700, 0, 0, 6, 900, 30, 180, true}, 200, 180, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.file.lost(), c.lost);
        EXPECT_EQ(c.file.neverCame(), c.lost - c.file.dropped);
        EXPECT_EQ(c.file.phonesLoss(), c.phones);
        EXPECT_EQ(c.file.lostTooMany(), c.tooMany);
        EXPECT_EQ(c.file.computerLostTooMany(), c.computers);
    }
}

// Pictures stamped from `from` every 1/rate s until `until`, each moved by
// `jitter(k)`.
using Feed = std::function<void(SenderRate&)>;
Feed steady(double rate, double from, double until, std::function<double(int)> jitter = {}) {
    return [=](SenderRate& r) {
        for (int k = 0; from + k / rate < until; ++k) r.add(from + k / rate + (jitter ? jitter(k) : 0));
    };
}

TEST(TakeFilePictures, theRateASenderMakesItsPicturesAt) {
    const auto wobble = [](int k) { return 0.004 * std::sin(k * 2.1); };  // a few ms either way
    struct Case {
        const char* what;
        std::vector<Feed> feeds;
        double low, high;
    };
    const Case cases[] = {
        {"30 a second", {steady(30, 100, 103)}, 29.9, 30.1},
        {"24 a second, each a few ms off", {steady(24, 100, 110, wobble)}, 23.8, 24.6},
        {"slowed by a busy computer after a good start", {steady(30, 100, 103), steady(9, 103, 130)}, 29.9, 30.1},
        {"slow all along", {steady(10, 100, 130)}, 9.9, 10.1},
        {"too short to tell", {steady(30, 100, 101.9)}, 0, 0},
        // What it sent at once after a silence is not its rate.
        {"a burst after a silence",
         {steady(10, 100, 103), [](SenderRate& r) { r.restart(); }, steady(1000, 106, 106.2)},
         9.9,
         10.1},
        // A clock set back starts anew; neither stretch is long enough.
        {"a clock set back", {steady(30, 100, 101.5), steady(30, 50, 51.5)}, 0, 0},
        {"pictures stamped alike", {[](SenderRate& r) {
             for (int i = 0; i < 5000; ++i) r.add(100);
         }},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SenderRate rate;
        for (const auto& feed : c.feeds) feed(rate);
        EXPECT_GE(rate.best(), c.low);
        EXPECT_LE(rate.best(), c.high);
    }
}

TEST(TakeFilePictures, theProgramsPicturesMissedWhileAPhoneWasSilent) {
    using TakePictureTime::Span;
    // Spans that overlap or touch are one; empty ones none.
    EXPECT_EQ(TakePictureTime::merged({{5, 6}, {1, 2}, {1.5, 3}, {3, 4}, {7, 7}, {9, 8}}),
              (std::vector<Span>{{1, 4}, {5, 6}}));
    EXPECT_DOUBLE_EQ(TakePictureTime::within({{1, 4}, {5, 6}}, 3.5, 5.5), 1.0);
    EXPECT_EQ(TakePictureTime::due(30, 31.7), 951);
    EXPECT_EQ(TakePictureTime::due(0, 10), 0);

    // Six seconds of a program at 30 a second from 100, as it came.
    const std::vector<int> full(6, 30);
    struct Case {
        const char* what;
        std::vector<int> perSecond;
        std::vector<Span> silent;
        double from, to, missed;
    };
    const Case cases[] = {
        {"no phone silent", {30, 30, 0, 0, 30, 30}, {}, 100, 106, 0},
        {"nothing came while a phone was silent", {30, 30, 0, 0, 30, 30}, {{102, 104}}, 100, 106, 60},
        {"only part of the silence lost pictures", {30, 30, 0, 0, 30, 30}, {{103, 106}}, 100, 106, 30},
        {"the program went on through the silence", full, {{102, 104}}, 100, 106, 0},
        {"half a second's silence in a half-empty second", {30, 30, 15, 30, 30, 30}, {{102, 102.5}}, 100, 106, 7.5},
        {"a silence before the program's first picture", {0, 30, 0, 30, 30, 30}, {{100, 102}}, 101, 106, 0},
        {"a silence after the program's end", {30, 30, 30, 30, 0, 0}, {{104, 106}}, 100, 104, 0},
        {"the program starting within a second", {0, 15, 30, 30, 30, 30}, {{101, 102}}, 101.5, 106, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(TakePictureTime::missedDuring(c.perSecond, 100, 30, c.from, c.to, TakePictureTime::merged(c.silent)),
                    c.missed, 1e-9);
    }
}

}  // namespace
}  // namespace mirola
