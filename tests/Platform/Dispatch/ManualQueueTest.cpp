// Timer, signal and ordering rules, checked on a ManualQueue so each step of
// time is exact. The same TimerSource and Signal code runs on real queues.
#include "Platform/Dispatch/ManualQueue.h"

#include "Platform/Dispatch/ActivityBell.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirola {
namespace {

struct Recorder {
    std::vector<std::string> events;
    Task note(std::shared_ptr<ManualQueue> q, std::string name) {
        return [this, w = std::weak_ptr<ManualQueue>(q), name] {
            auto queue = w.lock();
            events.push_back(name + "@" + std::to_string(static_cast<int>(queue->now() * 1000 + 0.5)));
        };
    }
};

TEST(ManualQueue, TasksRunInDeadlineThenSubmissionOrder) {
    auto q = ManualQueue::create();
    Recorder r;
    q->asyncAfter(0.2, r.note(q, "late"));
    q->asyncAfter(0.1, r.note(q, "tieA"));
    q->asyncAfter(0.1, r.note(q, "tieB"));
    q->async(r.note(q, "now"));
    q->asyncAfter(-5, r.note(q, "negative"));  // a delay below zero means now
    q->asyncAfter(std::nan(""), r.note(q, "nan"));
    q->advance(0.15);
    EXPECT_EQ(r.events, (std::vector<std::string>{"now@0", "negative@0", "nan@0", "tieA@100", "tieB@100"}));
    EXPECT_DOUBLE_EQ(q->now(), 0.15);
    q->advance(1);
    EXPECT_EQ(r.events.back(), "late@200");
    EXPECT_EQ(q->pendingCount(), 0u);
}

// Each case arms, re-arms, parks or cancels a timer and lists the instants
// (ms) at which its handler must have run after the whole script.
TEST(TimerSource, ArmingScripts) {
    struct Step {
        double at;                 // when (s) the step is taken
        std::function<void(TimerSource&)> act;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> fires;
    };
    auto sched = [](double d, double i = 0) { return [=](TimerSource& t) { t.schedule(d, i); }; };
    auto beat = [](double i) { return [=](TimerSource& t) { t.scheduleOnBeat(i); }; };
    auto park = [](TimerSource& t) { t.park(); };
    auto cancel = [](TimerSource& t) { t.cancel(); };
    const std::vector<Case> cases = {
        {"one shot fires once", {{0, sched(0.1)}}, {100}},
        {"re-arm moves the deadline, old arming void", {{0, sched(0.1)}, {0.05, sched(0.1)}}, {150}},
        {"re-arm earlier", {{0, sched(0.5)}, {0.1, sched(0.1)}}, {200}},
        {"re-arm at the same instant twice gives one run", {{0, sched(0.1)}, {0, sched(0.1)}}, {100}},
        {"parked timer never fires", {{0, sched(0.1)}, {0.05, park}}, {}},
        {"infinite delay parks", {{0, sched(0.1)}, {0.05, sched(std::numeric_limits<double>::infinity())}}, {}},
        {"parked then re-armed", {{0, sched(0.1)}, {0.05, park}, {0.3, sched(0.1)}}, {400}},
        {"cancelled timer ignores later arming", {{0, sched(0.1)}, {0.05, cancel}, {0.06, sched(0.01)}}, {}},
        {"repeating keeps its phase", {{0, sched(0.1, 0.25)}}, {100, 350, 600, 850}},
        {"repeating re-armed restarts the beat", {{0, sched(0, 0.3)}, {0.4, sched(0.05, 0.3)}}, {0, 300, 450, 750}},
        {"repeating parked stops", {{0, sched(0, 0.2)}, {0.5, park}}, {0, 200, 400}},
        {"zero delay runs at once", {{0.2, sched(0)}}, {200}},
        {"on the beat: multiples of the interval", {{0.1, beat(0.25)}}, {250, 500, 750, 1000}},
        {"on the beat: a start on a beat waits a whole one", {{0.5, beat(0.25)}}, {750, 1000}},
        {"on the beat: re-armed, it takes the new interval's multiples", {{0.3, beat(0.4)}, {0.45, beat(0.2)}},
         {400, 600, 800, 1000}},
    };
    for (const auto& c : cases) {
        auto q = ManualQueue::create();
        std::vector<int> fires;
        auto timer = q->makeTimer([&fires, w = std::weak_ptr<ManualQueue>(q)] {
            fires.push_back(static_cast<int>(w.lock()->now() * 1000 + 0.5));
        });
        for (const auto& step : c.steps) {
            q->advance(step.at - q->now());
            step.act(*timer);
        }
        q->advance(1.0 - q->now());
        EXPECT_EQ(fires, c.fires) << c.name;
    }
}

TEST(TimerSource, ReArmedFromItsOwnHandlerFiresOncePerArming) {
    auto q = ManualQueue::create();
    // A one-shot re-armed from its own handler fires once per arming.
    int runs = 0;
    std::weak_ptr<TimerSource> weak;
    auto again = q->makeTimer([&] {
        if (++runs < 3) weak.lock()->schedule(0.1);
    });
    weak = again;
    again->schedule(0.1);
    q->advance(1);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(again->isArmed());
}

TEST(TimerSource, DroppedTimerLeavesNothingBehindAndNeverFires) {
    auto q = ManualQueue::create();
    int runs = 0;
    auto timer = q->makeTimer([&] { ++runs; });
    timer->schedule(0.1, 0.1);
    EXPECT_EQ(q->pendingCount(), 1u);
    timer->schedule(0.2);  // re-arming replaces, it does not pile up
    EXPECT_EQ(q->pendingCount(), 1u);
    timer.reset();
    EXPECT_EQ(q->pendingCount(), 0u);
    q->advance(1);
    EXPECT_EQ(runs, 0);
}

TEST(Signal, CoalescesRaisesAndNeverLosesOneDuringARun) {
    auto q = ManualQueue::create();
    int runs = 0;
    int raisesInsideRun = 0;
    std::shared_ptr<Signal> signal;
    signal = q->makeSignal([&] {
        ++runs;
        // Raises made by the handler itself (as if from another thread during
        // the run) must give exactly one more run.
        if (runs == 1) {
            for (int i = 0; i < 3; ++i, ++raisesInsideRun) signal->raise();
        }
    });
    for (int i = 0; i < 5; ++i) signal->raise();
    EXPECT_EQ(q->pendingCount(), 1u);
    q->runUntilIdle();
    EXPECT_EQ(raisesInsideRun, 3);
    EXPECT_EQ(runs, 2);
    q->runUntilIdle();
    EXPECT_EQ(runs, 2);

    signal->raise();
    signal->cancel();
    q->runUntilIdle();
    EXPECT_EQ(runs, 2);  // cancelled before its run came
    signal->raise();
    EXPECT_EQ(q->pendingCount(), 0u);
}

TEST(ManualQueue, SyncAndIsCurrentAndClock) {
    auto q = ManualQueue::create(10);
    auto clock = q->clock();
    EXPECT_DOUBLE_EQ(clock(), 10);
    std::vector<int> order;
    q->async([&] { order.push_back(1); });
    EXPECT_FALSE(q->isCurrent());
    q->sync([&] {
        order.push_back(2);
        EXPECT_TRUE(q->isCurrent());
        q->sync([&] { order.push_back(3); });  // from the queue itself: inline, no wait
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    q->advance(2.5);
    EXPECT_DOUBLE_EQ(clock(), 12.5);
}

// A waiting signal is raised by the first ring after it waits and by no
// later one; a ring with nobody waiting is lost, as nobody stopped for it.
TEST(ActivityBell, RaisesEachWaiterOnceAtTheFirstRing) {
    ActivityBell bell;
    auto q = ManualQueue::create();
    int a = 0, b = 0;
    auto sa = q->makeSignal([&] { ++a; });
    auto sb = q->makeSignal([&] { ++b; });
    bell.ring();
    EXPECT_FALSE(bell.waiting());
    bell.await(sa);
    bell.await(sa);
    bell.await(sb);
    bell.ring();
    bell.ring();
    q->runUntilIdle();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);

    bell.await(sa);
    bell.await(sb);
    bell.forget(sb);  // polls on its own again
    EXPECT_TRUE(bell.waiting());
    bell.ring();
    q->runUntilIdle();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(bell.waiting());
}

}  // namespace
}  // namespace mirola
