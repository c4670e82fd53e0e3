// Microphone datagram bodies of any shape from paired phones, into one hub
// that lives across inputs: judging, levels, the playout push and, when the
// input asks for time to pass, a ring tick that pulls, mixes and aligns.
// Byte 0 picks the phone and its flow and (its top two bits both set) that
// the clocks move; the rest is the body. A tick costs far more than a
// datagram, so most inputs are datagrams alone.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"

using namespace mirola;

namespace {

PairingToken tokenFor(int phone) {
    PairingToken::Bytes b{};
    b.fill(static_cast<uint8_t>(0x60 + phone));
    return *PairingToken::fromBytes(b);
}

struct Rig {
    std::shared_ptr<ManualQueue> hubQueue = ManualQueue::create(10, "hub");
    std::unique_ptr<ShmAudio> ring;
    std::shared_ptr<AudioBridge> hub;

    Rig() {
        log::setStderrEnabled(false);
        log::setSyslogEnabled(false);
        char tmpl[] = "/tmp/mirola-hub-fuzz-XXXXXX";
        std::filesystem::path dir = mkdtemp(tmpl);
        ring = std::make_unique<ShmAudio>(dir / "ring.shm");
        ring->setup();
        // The mapping stays; the file can go.
        std::filesystem::remove_all(dir);
        AudioBridge::Setup setup;
        setup.queue = hubQueue;
        setup.uptime = hubQueue->clock();
        setup.arrivalClock = setup.uptime;
        setup.wall = hubQueue->clock();
        setup.camera = hubQueue->clock();
        setup.ring = ring.get();
        setup.gate.phoneID = [](const PairingToken& t) -> std::optional<std::string> {
            for (int p = 0; p < 3; ++p) {
                if (t == tokenFor(p)) return "phone-" + std::to_string(p);
            }
            return std::nullopt;
        };
        hub = AudioBridge::create(std::move(setup));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig();
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    std::span<const uint8_t> body(data + 1, size - 1);

    MicSocket::Datagram d;
    d.data = AudioPacket::seal(body, tokenFor(pick % 3));
    d.ip = "192.168.7.2";
    d.port = static_cast<uint16_t>(50000 + (pick >> 2) % 4);
    d.sender = MicSocket::senderText("::ffff:192.168.7.2", d.port);
    d.flow = 1 + (pick >> 2) % 4;
    const auto before = rig->hub->counters();
    rig->hubQueue->sync([&] { rig->hub->receive(std::move(d)); });
    const auto after = rig->hub->counters();
    if (after.packets < before.packets || after.packets > before.packets + 1) std::abort();

    if ((pick & 0xc0) == 0xc0) {
        for (int i = 0; i < 10; ++i) rig->hubQueue->advance(0.001);
        auto stats = rig->hub->ringStats();
        if (stats.running && stats.devices.empty() && rig->hub->micsShown().empty()) std::abort();
    }
    return 0;
}
