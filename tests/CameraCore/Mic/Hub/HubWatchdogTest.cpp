// The watchdog tells the app's own stop (SIGSTOP, a debugger) from its queue
// waiting on a sound server that stood still, wherever the stop lands: between
// two ticks, inside work handed to its queue, or inside a tick itself. Its
// clock jumps where a call into the sound system is made, and the process's
// count of continues moves with it when the stop was the app's.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "CameraCore/Mic/Hub/HubWatchdog.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"

namespace mirola::test {
namespace {

// Where the clock jumps: a call the tick makes into the sound system every
// time, or work handed to the watchdog's queue between two ticks.
enum class Where { betweenTicks, queueWork, insideTick };

struct Stand {
    double jump = 0;         // seconds the next call stands still
    bool continues = false;  // whether that was the app's own stop
    Where where = Where::betweenTicks;
    double offset = 0;        // added to the queue's clock
    uint64_t continued = 0;   // the process's continues

    void standStill(Where at) {
        if (at != where || jump == 0) return;
        offset += jump;
        if (continues) ++continued;
        jump = 0;
    }
};

struct JumpingRoad : MicOutputRoad {
    explicit JumpingRoad(Stand& s) : stand(s) {}
    void setupEngine() override { stand.standStill(Where::queueWork); }
    Stand& stand;
};

struct JumpingDevices : MicDeviceList {
    explicit JumpingDevices(Stand& s) : stand(s) {}
    std::optional<uint32_t> defaultOutput() override {
        stand.standStill(Where::insideTick);
        return std::nullopt;
    }
    Stand& stand;
};

TEST(HubWatchdog, TheAppsOwnStopIsToldWhereverItLandsAndAServersIsNot) {
    const struct Case {
        const char* name;
        Where where;
        bool continues;
        bool told;
    } cases[] = {
        {"the app stopped between two ticks", Where::betweenTicks, true, true},
        {"the app stopped in work on the watchdog's queue", Where::queueWork, true, true},
        {"the app stopped inside a tick", Where::insideTick, true, true},
        {"the sound server stood still under work on the queue", Where::queueWork, false, false},
        {"the sound server stood still under a tick", Where::insideTick, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("mirola-watchdog-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        Defaults defaults(dir / "defaults.json");
        Stand stand;
        auto queue = ManualQueue::create(100, "watchdog");
        auto fileQueue = SerialQueue::create("watchdog files");
        HubWatchdog::Setup setup;
        setup.queue = queue;
        setup.hubQueue = queue;
        setup.fileQueue = fileQueue;
        setup.camera = [&] { return queue->now() + stand.offset; };
        setup.wall = [&] { return 1.8e9 + queue->now() + stand.offset; };
        setup.continued = [&] { return stand.continued; };
        setup.defaultInput = std::make_shared<MicDefaultInput>();
        setup.outputRoad = std::make_shared<JumpingRoad>(stand);
        setup.devices = std::make_shared<JumpingDevices>(stand);
        setup.defaults = &defaults;
        std::vector<double> stoodStill;
        {
            auto owner = std::make_shared<int>(0);
            HubWatchdog watchdog(setup);
            HubWatchdog::Hooks hooks;
            hooks.live = [] { return true; };
            hooks.micActive = [] { return true; };
            hooks.fitRing = [](int) {};
            hooks.look = [&](double stood) {
                stoodStill.push_back(stood);
                HubWatchdog::Look look;
                look.live = true;
                look.lastPacket = setup.wall();
                return look;
            };
            watchdog.own(owner, hooks);
            log::CaptureLines log;
            queue->sync([&] { watchdog.start(); });
            queue->advance(2.5);  // two ticks on the beat
            stand.where = c.where;
            stand.continues = c.continues;
            stand.jump = 12;
            if (c.where == Where::betweenTicks) stand.standStill(Where::betweenTicks);
            if (c.where == Where::queueWork) {
                watchdog.lookAtOutputRoad();
                queue->runUntilIdle();
            }
            queue->advance(3);
            queue->sync([&] { watchdog.stop(); });
            EXPECT_EQ(stand.jump, 0) << "the clock never jumped";
            double most = 0;
            for (double s : stoodStill) most = std::max(most, s);
            EXPECT_EQ(log.contains("Mirola audio: the app stood still 1"), c.told);
            if (c.told) {
                EXPECT_GT(most, 11);
                EXPECT_LT(most, 14);
            } else {
                EXPECT_EQ(most, 0);
            }
        }
        SerialQueue::settle(fileQueue);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace mirola::test
