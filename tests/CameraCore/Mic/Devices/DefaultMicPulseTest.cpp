// The keeper of the default input on a real PulseAudio server whose only
// other device is an output called "Speakers": its monitor records what the
// computer plays, so it is never taken for the user's microphone, neither
// remembered nor given back to.
#include <gtest/gtest.h>

#include <filesystem>

#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/HubInput.h"
#include "Platform/Defaults/Defaults.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

TEST(DefaultMicPulseTest, AMonitorIsNeverTheMicrophoneGivenBack) {
    // "Mirola Mic" stands in as a plain source of the same name.
    testing::PrivatePulse pulse(testing::PrivatePulse::Start::now,
                                "load-module module-null-sink sink_name=speakers "
                                "sink_properties=device.description=Speakers\n"
                                "load-module module-null-source source_name=mirola_virtual_mic "
                                "description=\"Mirola Mic\"\n");
    auto sys = pulse.connect();
    if (!sys) GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.why();
    const AudioHAL hal(sys);
    char tmpl[] = "/tmp/mirola-micpulse-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    Defaults defaults(dir / "defaults.json");
    DefaultMic mic(hal, defaults);
    const auto monitor = [&] {
        const auto id = hal.defaultInputID();
        return !id || !AudioHAL::withID(*id, hal.allInputs());
    };

    for (const auto& d : hal.allInputs()) EXPECT_EQ(d.name, "Mirola Mic") << "a monitor among the inputs";
    // The server's own fallback before anyone chose: the monitor.
    ASSERT_EQ(std::system(("pactl --server=" + pulse.server() + " set-default-source speakers.monitor >/dev/null").c_str()), 0);
    // pactl returns once the server changed it; this client hears of it a moment later.
    ASSERT_TRUE(test::waitFor(monitor, 10));

    mic.noteStartDefault();
    HubInput::DefaultMicHold hold;
    ASSERT_EQ(hold.look(mic), HubInput::HoldOutcome::taken);
    EXPECT_FALSE(monitor());
    EXPECT_FALSE(mic.handover().realMicUID) << "a monitor remembered as the user's microphone";
    mic.setSending(false);
    mic.giveBack();
    mic.leaveOwnMic();
    EXPECT_FALSE(monitor()) << "the default input was given to a monitor";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirola
