/*
 * Checks the classes that join the command routes to the running app. HubCommandAccess reads
 * statistics from a real AudioBridge and passes the microphone switches to it;
 * AudioHALCommandDevices describes the devices of an in-memory sound system. CommandRoutes turns
 * both into JSON, which the tests parse again rather than compare as text. The hub runs on manual
 * queues, so the tests advance the rig before they look at what a command did.
 */
#include "Sources/AppCore/CommandWiring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/CommandRoutes.h"
#include "Platform/AudioHAL/MemoryAudioSystem.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"

namespace mirola {
namespace {

// A real hub on manual queues: what its datagrams and controls did shows in
// the statistics answer and the switches reach it.
TEST(CommandWiringTest, HubStatisticsAndControlsThroughTheRoutes) {
    test::HubRig rig;
    rig.start();
    // Five packets numbered 0 to 4, all with 480 samples: hence a count of 5, a last number of 4
    // and equal smallest and largest sizes below.
    for (uint32_t seq = 0; seq < 5; ++seq) rig.fromPhone(test::tokenOf(0xA1), seq, std::vector<int16_t>(480, 1000));
    rig.advance(0.2);

    HubCommandAccess access([&rig]() -> AudioBridge& { return *rig.hub; });
    const HubStatsReading reading = access.stats();
    EXPECT_EQ(reading.packets, 5);
    EXPECT_EQ(reading.lastSender.empty(), false);
    EXPECT_EQ(reading.lastSeq, 4u);
    EXPECT_EQ(reading.minPktBytes, reading.maxPktBytes);

    auto stats = nlohmann::json::parse(CommandRoutes::audioStats(reading, false));
    EXPECT_EQ(stats["packets"], 5);
    EXPECT_EQ(stats["pkt_min"], reading.minPktBytes);
    EXPECT_EQ(stats["mic_active"], rig.hub->micActive());
    // Stops here if the list is empty, since the next line reads its first entry.
    ASSERT_FALSE(stats["playout"]["devices"].empty());
    EXPECT_EQ(stats["playout"]["devices"][0]["id"], "phone-a");

    CommandState state;
    CommandServices services;
    // The access reaches the hub through a reference to rig, which is declared first and so
    // outlives services.
    services.hub = std::make_shared<HubCommandAccess>([&rig]() -> AudioBridge& { return *rig.hub; });
    CommandRoutes::route("GET", "/mic/on", "phone-a", state, services, "launch");
    // The switch takes effect on the hub's queue, so the session is looked at only after time has
    // moved on.
    rig.advance(0.01);
    EXPECT_TRUE(rig.hub->sessionActive());
    CommandRoutes::route("GET", "/mic/off", "phone-a", state, services, "launch");
    rig.advance(0.01);
    EXPECT_FALSE(rig.hub->sessionActive());
}

TEST(CommandWiringTest, SoundSystemDevicesBecomeTheAudioAnswer) {
    auto system = MemoryAudioSystem::create();
    // The quotes and the backslash in the name must be escaped in the answer, or it would not
    // parse back to the same name.
    system->addDevice({1, R"(Desk "Pro" \ Mic)", "desk", 1, 0, true});
    system->addDevice({2, "Mirola Mic", "mirola_virtual_mic", 2, 0, false});
    system->addDevice({3, "Speakers", "spk", 0, 2, true});
    system->userSetDefault(AudioScope::input, 1);
    system->userSetDefault(AudioScope::output, 3);
    bool sending = false;
    // sending is captured by reference, so the change further down reaches this same object
    // without building it again.
    AudioHALCommandDevices devices(AudioHAL(system), [] { return std::optional<std::string>("Meet"); },
                                   [&] { return sending; });
    // The phone's microphone is named only while a phone sends.
    EXPECT_EQ(nlohmann::json::parse(CommandRoutes::sysAudio(&devices, nullptr))["iphone_mic"], "");
    sending = true;
    auto j = nlohmann::json::parse(CommandRoutes::sysAudio(&devices, nullptr));
    EXPECT_EQ(j["in"], R"(Desk "Pro" \ Mic)");
    EXPECT_EQ(j["out"], "Speakers");
    // "Mirola Mic" is an input too, but it was added as not running, so it is missing from this
    // list.
    EXPECT_EQ(j["capturing"], nlohmann::json::array({R"(Desk "Pro" \ Mic)"}));
    EXPECT_EQ(j["playing"], nlohmann::json::array({"Speakers"}));
    EXPECT_EQ(j["call"], "Meet");
    EXPECT_EQ(j["iphone_mic"], "Mirola Mic");
    EXPECT_EQ(j["driver"], true);
}

}  // namespace
}  // namespace mirola
