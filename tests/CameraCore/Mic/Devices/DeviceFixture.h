#pragma once
// A sound system in memory, user defaults in a temp folder and the keeper of
// the default input over them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "Platform/AudioHAL/MemoryAudioSystem.h"
#include "Platform/Defaults/Defaults.h"

namespace mirola::testing {

class DeviceFixture : public ::testing::Test {
protected:
    DeviceFixture() {
        char tmpl[] = "/tmp/mirola-micdev-XXXXXX";
        dir_ = mkdtemp(tmpl);
        defaults_ = std::make_unique<Defaults>(dir_ / "defaults.json");
        mic_ = std::make_unique<DefaultMic>(AudioHAL(sys_), *defaults_);
    }
    ~DeviceFixture() override { std::filesystem::remove_all(dir_); }

    // Ids by role, so cases read like the devices they stand for. `phoneNamed`
    // is a device named after a phone, which this desktop never lists: only
    // the rules that go by such names (the words never handed back to, the
    // outputs moved off) meet it.
    enum : uint32_t { macbook = 10, mirola = 11, blackhole = 12, phoneNamed = 13, usb = 14, speakers = 15, airpods = 16 };

    // A built-in microphone listed after another real one, as on many Macs;
    // the phone is "Mirola Mic", as the app publishes it.
    void addStandardDevices() {
        sys_->addDevice({usb, "USB Audio Device", "usb-audio-uid", 1, 2});
        sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
        sys_->addDevice({blackhole, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
        sys_->addDevice({macbook, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", 1, 0});
        sys_->addDevice({speakers, "MacBook Pro Speakers", "BuiltInSpeakerDevice", 0, 2});
    }
    // A fresh sound system, defaults file and keeper.
    void reset() {
        mic_.reset();
        defaults_.reset();
        std::filesystem::remove(dir_ / "defaults.json");
        sys_ = MemoryAudioSystem::create();
        defaults_ = std::make_unique<Defaults>(dir_ / "defaults.json");
        mic_ = std::make_unique<DefaultMic>(AudioHAL(sys_), *defaults_);
    }
    AudioInputDevice input(uint32_t id) { return *AudioHAL::withID(id, hal().allInputs()); }
    const AudioHAL& hal() const { return mic_->hal(); }
    std::optional<uint32_t> defaultInput() const { return hal().defaultInputID(); }

    std::filesystem::path dir_;
    std::shared_ptr<MemoryAudioSystem> sys_ = MemoryAudioSystem::create();
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<DefaultMic> mic_;
};

}  // namespace mirola::testing
