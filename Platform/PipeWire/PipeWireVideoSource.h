#pragma once
// A video source node on the user's PipeWire daemon (media.class
// "Video/Source"): what desktop programs list as a camera. The node offers
// one raw format of fixed size and drives its own graph: every push() is one
// frame, copied once into a buffer that PipeWire shares with all consumers.
//
// The node says when consumers start and stop reading, so its owner can make
// frames only while somebody watches.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class PipeWireVideoSource {
public:
    struct Options {
        std::string name;         // node.name and node.description
        std::string description;  // empty: the name
        int width = 0;
        int height = 0;
        int framesPerSecond = 30;
        PixelFormat format = PixelFormat::bgra;  // bgra or yuv422 (UYVY in memory)
    };
    // Called on the node's own thread, never under a lock of the node.
    using StreamingChanged = std::function<void(bool streaming)>;

    // Connects to the daemon ($PIPEWIRE_REMOTE, $PIPEWIRE_RUNTIME_DIR or
    // $XDG_RUNTIME_DIR) and publishes the node. None, with the reason in
    // *why, when no daemon answers or the node is refused.
    static std::unique_ptr<PipeWireVideoSource> create(const Options& options, StreamingChanged onStreaming,
                                                       std::string* why);
    ~PipeWireVideoSource();
    PipeWireVideoSource(const PipeWireVideoSource&) = delete;
    PipeWireVideoSource& operator=(const PipeWireVideoSource&) = delete;

    // One frame to the consumers: false when nobody streams, no buffer is
    // free, or the frame's format or size is not the node's.
    bool push(const PixelBuffer& frame);
    bool streaming() const;
    // The node's id in the daemon's graph; 0 until it is known.
    uint32_t nodeID() const;
    uint64_t framesSent() const;

    struct Impl;

private:
    explicit PipeWireVideoSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirola
