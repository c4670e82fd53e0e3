#pragma once
// The default input of a private sound server as any other program of the
// desktop reads it: asked on a connection of its own each time, so the
// answer is the server's now (it may have restarted since), not a view kept
// from before.
#include <string>

#include "Platform/AudioHAL/AudioHAL.h"
#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "tests/Support/PrivateSoundServer.h"

namespace mirola::phonetest {

inline std::string defaultInputOn(const test::PrivateSoundServer& server) {
    std::string why;
    auto system = PulseAudioSystem::connect(5.0, &why, server.pulseServer());
    if (!system) return {};
    const AudioHAL hal(system);
    const auto id = hal.defaultInputID();
    const auto d = id ? AudioHAL::withID(*id, hal.allInputs()) : std::nullopt;
    return d ? d->uid : std::string();
}

}  // namespace mirola::phonetest
