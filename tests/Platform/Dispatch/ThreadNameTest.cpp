// What a queue's thread is called where a user looks (top, htop,
// /proc/PID/task): the app's name, never the platform's, in the kernel's
// 15 bytes.
#include "Platform/Dispatch/ThreadName.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Dispatch/WorkCrew.h"

namespace mirola {
namespace {

TEST(ThreadName, SaysMirolaAndWhatTheLabelSaysInFifteenBytes) {
    // Where two parts do not fit whole, the first is cut to three letters and the last gets what
    // remains: "mirola." (7) + "rec." (4) + "stop" (4) makes 15. A single long part is just cut,
    // as "audiobri" is.
    const std::pair<const char*, const char*> cases[] = {
        {"ex.mirola.mac.receiver", "mirola.receiver"},
        {"ex.mirola.mac.usb", "mirola.usb"},
        {"ex.mirola.mac.usb.loopback", "mirola.usb.loop"},
        {"ex.mirola.mac.recorder.stop", "mirola.rec.stop"},
        {"ex.mirola.mic.ring", "mirola.mic.ring"},
        {"ex.mirola.take", "mirola.take"},
        {"orvanex.audiobridge", "mirola.audiobri"},
        {"orvanex.audiobridge.ring", "mirola.aud.ring"},
        {"orvanex.audiobridge.watchdog", "mirola.aud.watc"},
        {"mirola.pipewire.watch", "mirola.pip.watc"},
        {"mirola-phone.cable", "mirola-phone.ca"},
        {"realtime", "mirola.realtime"},
    };
    for (const auto& [label, name] : cases) {
        EXPECT_EQ(threadName(label), name) << label;
        EXPECT_LE(threadName(label).size(), 15u);
    }
}

// Reads the name the kernel holds for one thread of this process. The thread must still be alive:
// without its file the name stays empty and the comparison fails.
std::string commOf(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(ThreadName, QueueAndCrewThreadsCarryIt) {
    auto queue = SerialQueue::create("ex.mirola.mac.receiver");
    pid_t thread = 0;
    // The id is taken inside the task, on the queue's thread; sync returns after the task ran, so
    // `thread` is set before it is read.
    queue->sync([&] { thread = ::gettid(); });
    EXPECT_EQ(commOf(thread), "mirola.receiver");

    WorkCrew crew(1, "orvanex.decode");
    std::promise<pid_t> helper;
    // Unlike sync, post does not wait for the task, so the future's get() does.
    crew.post([&] { helper.set_value(::gettid()); });
    EXPECT_EQ(commOf(helper.get_future().get()), "mirola.decode");
}

}  // namespace
}  // namespace mirola
