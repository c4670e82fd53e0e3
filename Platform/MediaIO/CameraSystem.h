#pragma once
// The hardware-side view of the camera bus: what an app sees of the cameras
// that providers host. Objects have numbered ids (system object 1, then
// devices and streams), properties with listeners, and streams with buffer
// queues that a client starts and stops. Calls are synchronous, like the
// system calls they stand for, and safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Dispatch/Queue.h"
#include "Platform/MediaIO/BufferQueue.h"
#include "Platform/MediaIO/MediaIO.h"

namespace mirola::mediaio {

template <typename T>
struct Result {
    Status status = status::ok;
    T value{};
    bool ok() const { return status == status::ok; }
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;

    virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
    virtual Result<PropertyValue> getProperty(ObjectID object, const PropertyAddress& address) = 0;
    virtual Status setProperty(ObjectID object, const PropertyAddress& address, const PropertyValue& value) = 0;

    // handler runs on queue after the property may have changed. Listening
    // to the device list of the system object also tells of providers that
    // come and go. The token removes it; 0 is never a token.
    virtual Result<uint64_t> addPropertyListener(ObjectID object, const PropertyAddress& address,
                                                 std::shared_ptr<Queue> queue, std::function<void()> handler) = 0;
    // The same, and handler is given the value that came with the change:
    // monostate when the provider sent none, and the caller reads it itself.
    virtual Result<uint64_t> addPropertyValueListener(ObjectID object, const PropertyAddress& address,
                                                      std::shared_ptr<Queue> queue,
                                                      std::function<void(const PropertyValue&)> handler) = 0;
    virtual Status removePropertyListener(uint64_t token) = 0;

    // The stream's queue for this client (one per stream, the same each time).
    virtual Result<BufferQueueRef> copyBufferQueue(ObjectID stream) = 0;
    // Starts / stops this client's use of a stream of a device.
    virtual Status startStream(ObjectID device, ObjectID stream) = 0;
    virtual Status stopStream(ObjectID device, ObjectID stream) = 0;

    // The process is leaving (after its services stopped): the connection
    // closes, its thread is joined, and later calls find no provider.
    virtual void close() {}
};

using CameraSystemRef = std::shared_ptr<CameraSystem>;

}  // namespace mirola::mediaio
