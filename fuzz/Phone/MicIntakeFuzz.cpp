// Microphone datagrams and clock headers as a phone's peer receives them:
// any bytes give none or a packet that places without harm, and a clock
// header reads back the same.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "CameraCore/Phone/ClockedMicDatagram.h"
#include "CameraCore/Phone/DeviceClock.h"
#include "CameraCore/Phone/MicIntake.h"
#include "CameraCore/Phone/MicSchedule.h"

using namespace mirola;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto round = ClockRound::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (round->answeredMicros < round->sentMicros || ClockRound::parse(round->header()) != round) std::abort();
    }
    if (auto d = ClockedMicDatagram::decode(bytes)) {
        if (d->token.size() != 32 || d->encoded().size() != ClockedMicDatagram::headerBytes + 2 * d->samples.size())
            std::abort();
    }
    MicIntake intake(true);
    auto anyone = [](std::span<const uint8_t>) -> std::optional<std::string> { return std::string("phone"); };
    MicSchedule::Settings s;
    s.minDelay = 0.02;
    s.maxDelay = 0.3;
    s.initialDelay = 0.06;
    s.fadeSamples = 48;
    s.needWindow = 10;
    MicSchedule schedule(s);
    // The same datagram arrives twice, so its samples are made floats once.
    static std::vector<float> f;
    bool converted = false;
    for (double at : {10.0, 10.01}) {
        auto packet = intake.accept(bytes, at, anyone);
        if (!packet) continue;
        if (!converted) f.assign(packet->samples.begin(), packet->samples.end());
        converted = true;
        const double host = packet->captureMicros ? intake.hostTime("phone", *packet->captureMicros).value_or(at) : at;
        schedule.push(packet->device, packet->session, packet->seq, host, f, at);
        if (schedule.buffered("phone") > 48000 * 4) std::abort();
        for (const auto& [device, block] : schedule.pull(480, at))
            for (float v : block)
                if (!std::isfinite(v)) std::abort();
    }
    return 0;
}
