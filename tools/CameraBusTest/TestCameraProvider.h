#pragma once
// A small provider for tests, benchmarks and manual runs: devices with a
// source stream and a sink stream, the published state property, admission
// of sink clients by signing id, and a relay that sends each consumed sink
// frame to the source stream at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MediaIO/CameraBus.h"
#include "Platform/MediaIO/Provider.h"

namespace mirola::testkit {

struct TestDeviceConfig {
    std::string name;
    std::string uid;
    bool withSinkStream = true;   // false: the device has only its source stream
    std::string state = "v=1;b=0;w=0;s=0;h=0";
};

class TestCameraProvider : public mediaio::ProviderSource, public std::enable_shared_from_this<TestCameraProvider> {
    struct Pass {};

public:
    static constexpr uint32_t stateSelector = mediaio::code4("plst");

    // The two contract cameras.
    static std::vector<TestDeviceConfig> contractDevices();

    static std::shared_ptr<TestCameraProvider> make(std::vector<TestDeviceConfig> devices,
                                                    std::shared_ptr<Queue> work, std::string requiredSigningID,
                                                    bool relay = true);
    TestCameraProvider(Pass, std::shared_ptr<Queue> work, std::string requiredSigningID, bool relay);

    const std::shared_ptr<mediaio::Provider>& provider() const { return provider_; }
    std::shared_ptr<mediaio::Device> device(size_t index) const;
    std::shared_ptr<mediaio::Stream> sourceStream(size_t index) const;
    std::shared_ptr<mediaio::Stream> sinkStream(size_t index) const;

    void setState(size_t index, std::string state);
    // The next start of a sink stream answers this status instead of starting.
    void refuseNextStart(mediaio::Status status);
    // Takes the next frame a sink client enqueued, waiting at most `seconds`.
    std::optional<mediaio::SampleBuffer> consumeNext(size_t index, double seconds);

    uint64_t relayed() const { return relayed_.load(); }

    // ProviderSource
    mediaio::PropertyNames availableProperties() override;
    mediaio::PropertyStates providerProperties(const mediaio::PropertyNames& names) override;
    mediaio::Status setProviderProperties(const mediaio::PropertyStates&) override { return mediaio::status::ok; }
    mediaio::Status connect(const mediaio::ClientIdentity&) override { return mediaio::status::ok; }
    void disconnect(const mediaio::ClientIdentity&) override {}

    struct DeviceParts;

private:
    void relayFrom(size_t index);
    void consumeLoop(size_t index, const std::string& client);

    const std::shared_ptr<Queue> work_;
    const std::string requiredSigningID_;
    const bool relay_;
    std::shared_ptr<mediaio::Provider> provider_;
    std::vector<std::shared_ptr<DeviceParts>> parts_;
    std::atomic<uint64_t> relayed_{0};
    std::mutex mutex_;
    std::optional<mediaio::Status> refuseNext_;
    friend struct DeviceParts;
};

// Serves the contract cameras at socketPath until the process ends; the
// program at trustedExecutable gets the app's signing id. For child processes.
[[noreturn]] void serveContractCameras(const std::string& socketPath, const std::string& trustedExecutable);

}  // namespace mirola::testkit
