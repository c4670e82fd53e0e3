/*
 * Offers the extension's cameras to the rest of the system: each through a PipeWire node, and the
 * first one also through a loopback camera when a video backend is given. A local stream client
 * per camera receives its frames and pushes them to the node, while the node reports its reader
 * count back to the client. Frames and reader counts thus flow in opposite directions between two
 * objects, which dictates the order of creation and teardown.
 */
#include "CameraExtension/SystemCameras.h"

#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Shared/YUVConverter.h"

namespace mirola {

using mediaio::LocalStreamClient;

namespace {

// A frame in the format the node's consumers did not take is converted
// straight into the node's buffer: the frame's one conversion.
bool convertInto(const PixelBuffer& frame, PixelFormat to, uint8_t* out, size_t bytesPerRow) {
    // Handles only the two cross conversions; any other pair, equal formats included, returns
    // false and leaves the output untouched.
    if (frame.format() == PixelFormat::bgra && to == PixelFormat::yuv422) {
        YUVConverter::convertRows(frame.data(), frame.bytesPerRow(), out, bytesPerRow, frame.width(), frame.height());
        return true;
    }
    if (frame.format() == PixelFormat::yuv422 && to == PixelFormat::bgra) {
        YUVConverter::convertRowsToBGRA(frame.data(), frame.bytesPerRow(), out, bytesPerRow, frame.width(),
                                        frame.height());
        return true;
    }
    return false;
}

}  // namespace

struct SystemCameras::Camera {
    std::unique_ptr<PipeWireVideoSource> node;
    // The node as the frame handler sees it: set once the node is made.
    std::atomic<PipeWireVideoSource*> published{nullptr};
    std::shared_ptr<LocalStreamClient> client;
};

std::unique_ptr<SystemCameras> SystemCameras::start(const std::shared_ptr<mediaio::Provider>& provider,
                                                    const std::vector<std::shared_ptr<OrvanexDeviceSource>>& cameras,
                                                    Settings settings) {
    std::unique_ptr<SystemCameras> out(new SystemCameras());
    const mediaio::ClientIdentity us{int32_t(::getpid()), uint32_t(::getuid()), "pipewire"};
    for (const auto& source : cameras) {
        // Without PipeWire no entries are made, yet the loopback camera below can still start.
        if (!settings.pipewire) break;
        auto cam = std::make_unique<Camera>();
        // Stays valid after the move into the vector, since the Camera lives on the heap and only
        // its owner changes.
        Camera* raw = cam.get();
        const CameraDeviceSpec& spec = source->spec();
        // Made before the node, whose reader callback needs it. Frames arriving in between find
        // published null and are skipped.
        cam->client = LocalStreamClient::create(provider, source->sourceStream()->stream(), us,
                                                [raw](const mediaio::SampleBuffer& sample) {
                                                    if (auto* node = raw->published.load(); node && sample.image)
                                                        node->push(*sample.image, convertInto);
                                                });
        PipeWireVideoSource::Options options;
        options.name = spec.name;
        options.width = int(spec.width);
        options.height = int(spec.height);
        options.framesPerSecond = int(CameraContract::frameRate);
        // Whatever a bus client has the camera in, a consumer can take either.
        options.formats = {PixelFormat::bgra, PixelFormat::yuv422};
        std::string why;
        std::weak_ptr<LocalStreamClient> weak = cam->client;
        cam->node = PipeWireVideoSource::create(
            options,
            [weak](int readers) {
                if (auto c = weak.lock()) c->setReaders(size_t(readers));
            },
            &why);
        // The entry is kept with a null node, so indexes still match the camera list and frames
        // are simply not pushed.
        if (!cam->node) log::error("PipeWire: " + spec.name + " has no node (" + why + "); the camera bus still serves it");
        raw->published = cam->node.get();
        out->cameras_.push_back(std::move(cam));
    }

    if (settings.video && !cameras.empty()) {
        LoopbackCamera::Settings loopback;
        loopback.video = settings.video;
        loopback.label = settings.loopbackLabel;
        loopback.readerPoll = settings.readerPoll;
        out->loopback_ = LoopbackCamera::start(provider, cameras.front(), std::move(loopback));
    }
    return out;
}

// Closes the client first to end the frame flow, then clears the published pointer, and only then
// destroys the node, so the handler does not pick up a pointer to a dead node.
SystemCameras::~SystemCameras() {
    loopback_.reset();
    for (auto& c : cameras_) {
        c->client->close();
        c->published = nullptr;
        c->node.reset();
    }
}

// Null for an index out of range as well as for a camera whose node could not be made.
PipeWireVideoSource* SystemCameras::node(size_t i) const {
    return i < cameras_.size() ? cameras_[i]->node.get() : nullptr;
}

}  // namespace mirola
