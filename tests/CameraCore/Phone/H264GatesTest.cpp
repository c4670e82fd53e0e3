/*
 * Pins down when an H.264 frame is encoded, sent, copied or skipped, when a key frame is due, and
 * which peer a recording belongs to. Time is passed in as a plain number, so nothing waits on a
 * clock. In the first three tests the calls on one object build on the state left by earlier ones,
 * so their order matters.
 */
#include "CameraCore/Phone/H264Gates.h"

#include <gtest/gtest.h>

using namespace mirola;
using Plan = H264SendState::Plan;
using Choice = H264CopyGate::Choice;
using Step = H264CopyGate::Step;

TEST(H264SendState, EncodersAndKeyFrames) {
    H264SendState s;
    EXPECT_EQ(s.begin(1280, 720, 1'000'000, false), (Plan{true, true}));
    EXPECT_EQ(s.made(), 1u);
    EXPECT_EQ(s.begin(1280, 720, 1'033'333, false), (Plan{false, false}));
    // The key frame was planned at 1'000'000 µs: 33'333 later none is due, but 2'033'334 later one
    // is. The next call is 1 µs earlier than this one and gets a key frame too.
    EXPECT_EQ(s.begin(1280, 720, 3'033'334, false), (Plan{false, true}));
    EXPECT_EQ(s.begin(1280, 720, 3'033'333, false), (Plan{false, true}));
    EXPECT_EQ(s.begin(1280, 720, 3'066'666, true), (Plan{false, true}));
    s.made();
    EXPECT_EQ(s.begin(1920, 1080, 3'100'000, false), (Plan{true, true}));
    // The count starts again with a new encoder: made() was called twice for the old size, yet
    // this call returns 1.
    EXPECT_EQ(s.made(), 1u);
    s.failed();
    EXPECT_EQ(s.begin(1920, 1080, 3'133'333, false), (Plan{false, true}));
}

TEST(H264CopyGate, ChooseStepAndKeyFrames) {
    H264CopyGate g;
    // With an upload under way, 2.5 in flight is too long to wait for, so the frame goes to the
    // copy alone and dropped() remembers the gap. A later send doesn't clear it; the call with
    // copying off does.
    EXPECT_EQ(g.choose(true, true, true, true, 2.5), Choice::copyOnly);
    EXPECT_TRUE(g.dropped());
    EXPECT_EQ(g.choose(true, true, false, false, 0), Choice::send);
    EXPECT_TRUE(g.dropped());
    EXPECT_EQ(g.choose(false, true, false, true, 0), Choice::skip);
    EXPECT_FALSE(g.dropped());
    EXPECT_EQ(g.choose(true, true, true, true, 1), Choice::skip);
    EXPECT_EQ(g.choose(true, false, false, false, 0), Choice::copyOnly);

    struct Case {
        const char* name;
        bool droppedBefore, copying, h264, route, mac, uploading, waiting;
        double inFlight;
        Step step;
        bool droppedAfter;
    };
    // With a route, 2.0 in flight gives up and copies only, while 1 is an ordinary wait and skips
    // the frame. A free H.264 route leaves an earlier drop standing; a JPEG route clears it, even
    // while waiting. The waiting mac route copies without marking a drop.
    const Case cases[] = {
        {"not copying, free", true, false, true, true, false, false, false, 0, Step{}, false},
        {"not copying, waiting", true, false, true, true, false, false, true, 0, Step{true, false, false}, false},
        {"mac route, free", true, true, true, true, true, false, false, 0, Step{false, false, true}, true},
        {"mac route, waiting", false, true, true, true, true, true, true, 0, Step{false, true, false}, false},
        {"h264, no route", false, true, true, false, false, false, false, 0, Step{false, true, false}, true},
        {"h264, stuck upload", false, true, true, true, false, true, true, 2.0, Step{false, true, false}, true},
        {"h264, dropped, free route", true, true, true, true, false, false, false, 0, Step{}, true},
        {"h264, clear, waiting", false, true, true, true, false, true, true, 1, Step{true, false, false}, false},
        {"jpeg, no route", false, true, false, false, false, false, false, 0, Step{false, true, false}, true},
        {"jpeg, route", true, true, false, true, false, false, true, 0, Step{true, false, false}, false},
    };
    for (const Case& c : cases) {
        H264CopyGate gate;
        if (c.droppedBefore) gate.choose(true, false, false, false, 0);
        EXPECT_EQ(gate.step(c.copying, c.h264, c.route, c.mac, c.uploading, c.waiting, c.inFlight), c.step) << c.name;
        EXPECT_EQ(gate.dropped(), c.droppedAfter) << c.name;
    }

    g.madeForCopyOnly();
    EXPECT_FALSE(g.keyframe(false, true, false));
    // The call that returns true uses up the need for a key frame: the same arguments give false
    // right after, until the third one is set.
    EXPECT_TRUE(g.keyframe(true, false, false));
    EXPECT_FALSE(g.keyframe(true, false, false));
    EXPECT_TRUE(g.keyframe(false, false, true));
    EXPECT_TRUE(H264CopyGate::macJPEGRoute(true, false, false));
    EXPECT_FALSE(H264CopyGate::macJPEGRoute(true, false, true));
}

TEST(H264Assembly, DropsBrokenSequencesAndAsksAtMostEveryHalfSecond) {
    using V = H264Assembly::Verdict;
    H264Assembly a;
    EXPECT_EQ(a.accept(false, 1, 0), (V{false, true}));  // nothing since a key frame
    EXPECT_EQ(a.accept(true, 7, 1), (V{true, false}));
    EXPECT_EQ(a.accept(false, 8, 1), (V{true, false}));
    // 9 is missing, so 10 is refused, and so are 11 and 12, though they follow on, until key frame
    // 13. The asks at 1.0 and 1.6 are 0.6 s apart; 1.2 comes too soon for another.
    EXPECT_EQ(a.accept(false, 10, 1.0), (V{false, true}));
    EXPECT_EQ(a.accept(false, 11, 1.2), (V{false, false}));
    EXPECT_EQ(a.accept(false, 12, 1.6), (V{false, true}));
    EXPECT_EQ(a.accept(true, 13, 1.7), (V{true, false}));
    EXPECT_EQ(a.accept(false, 14, 1.7), (V{true, false}));
    a.waitForKeyframe();
    // A clock gone back asks again.
    EXPECT_EQ(a.accept(false, 15, 0.5), (V{false, true}));
    H264Assembly top;
    top.accept(true, UINT64_MAX, 0);
    EXPECT_FALSE(top.accept(false, 0, 1).decode);
}

TEST(TakePeer, RecorderAndState) {
    EXPECT_EQ(TakePeer::recorder(true, "pad", true, false), (TakePeer{"pad", false}));
    EXPECT_EQ(TakePeer::recorder(false, "mac", true, true), std::nullopt);
    EXPECT_EQ(TakePeer::recorder(false, "mac", false, false), std::nullopt);
    EXPECT_EQ(TakePeer::recorder(false, "mac", false, true), (TakePeer{"mac", true}));
    EXPECT_FALSE(TakePeer::macTakeEnds(false, false, true, true));
    EXPECT_TRUE(TakePeer::macTakeEnds(false, true, true, true));
    EXPECT_TRUE(TakePeer::macTakeEnds(false, false, false, true));
    EXPECT_EQ(TakePeer::toldState(TakePeer{"m", true}, false), std::nullopt);
    EXPECT_TRUE(TakePeer::hearsState(TakePeer{"m", true}, TakePeer{"m", true}));
    EXPECT_FALSE(TakePeer::hearsState(TakePeer{"m", true}, TakePeer{"m", false}));
    // Two empty optionals compare equal, but no peer must not match no peer, so a plain == would
    // not do.
    EXPECT_FALSE(TakePeer::hearsState(std::nullopt, std::nullopt));
}
