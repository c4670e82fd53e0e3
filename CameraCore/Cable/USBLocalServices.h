#pragma once
// What the cable bridge needs of the app's own servers: the relay that
// carries a cabled phone's pictures, requests and sound to them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Cable/USBMessage.h"

namespace mirola {

class USBLocalServices {
public:
    // The server's HTTP status, or none when there was no answer in time.
    using FrameDone = std::function<void(std::optional<int> status)>;
    using RequestDone = std::function<void(std::optional<int> status, std::vector<uint8_t> body)>;

    virtual ~USBLocalServices() = default;
    // A phone greeted the Mac / its session ended.
    virtual void sessionStarted() = 0;
    virtual void sessionEnded() = 0;
    virtual void postFrame(const USBFrame& frame, std::optional<std::string> device, FrameDone done) = 0;
    // One microphone datagram, already sealed with the phone's id.
    virtual void sendMic(std::vector<uint8_t> bytes) = 0;
    virtual void request(std::string method, std::string path, std::optional<std::string> device,
                         RequestDone done) = 0;
    // The bridge stops for good: what is in flight is dropped and waited for.
    virtual void close() {}
};

}  // namespace mirola
