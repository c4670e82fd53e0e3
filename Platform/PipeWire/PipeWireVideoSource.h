#pragma once
// A video source node on the user's PipeWire daemon (media.class
// "Video/Source"): what desktop programs list as a camera. The node offers
// raw formats of one fixed size and drives its own graph: every push() is
// one frame, written once (copied, or converted by the owner) into the
// daemon's memfd buffers, mapped once here, so no frame costs a fresh mapping.
//
// The node is published whenever the daemon is there: a node made before
// the daemon starts is published once its socket appears, and a node whose
// daemon goes away (a restart of the desktop's PipeWire) is published again
// once it is back. Between, it tries again at most once a second.
//
// The node counts its readers (the links the daemon keeps running from it),
// so its owner can make frames only while somebody watches. The daemon
// negotiates one format per node: the first reader chooses among the offered
// formats and any rate up to the node's, and readers that join while it
// reads get the same one. Readers that took a lower rate get the pushed
// frames at that rate.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Pixels/PixelBuffer.h"

namespace mirola {

class PipeWireVideoSource {
public:
    struct Options {
        std::string name;         // node.name and node.description
        std::string description;  // empty: the name
        int width = 0;
        int height = 0;
        int framesPerSecond = 30;  // the highest rate offered, and the preferred one
        // Offered to consumers, the first preferred: bgra and yuv422 (UYVY
        // in memory).
        std::vector<PixelFormat> formats{PixelFormat::bgra};
        double reconnectInterval = 1.0;  // seconds between tries while the daemon is away
    };
    // The number of programs reading the node now. Called on the node's own
    // thread whenever it changes.
    using ReadersChanged = std::function<void(int readers)>;
    // Writes `frame` as `format` rows into `out` (`outBytesPerRow` apart);
    // false when it cannot.
    using Convert = std::function<bool(const PixelBuffer& frame, PixelFormat format, uint8_t* out,
                                       size_t outBytesPerRow)>;

    // Publishes the node on the daemon ($PIPEWIRE_REMOTE, $PIPEWIRE_RUNTIME_DIR
    // or $XDG_RUNTIME_DIR), at once when it answers (create() waits a moment
    // for the node's id), else as soon as it does. None, with the reason in
    // *why, only for unusable options or when libpipewire cannot run.
    static std::unique_ptr<PipeWireVideoSource> create(const Options& options, ReadersChanged onReaders,
                                                       std::string* why);
    ~PipeWireVideoSource();
    PipeWireVideoSource(const PipeWireVideoSource&) = delete;
    PipeWireVideoSource& operator=(const PipeWireVideoSource&) = delete;

    // One frame to the consumers: false when nobody streams, no buffer is
    // free, the frame comes before the consumers' rate allows, or its size is
    // not the node's. A frame in the format the consumers took is copied;
    // another goes through `convert`.
    bool push(const PixelBuffer& frame, const Convert& convert = {});
    bool streaming() const;
    int readers() const;
    // The format the consumers took; none while nobody has.
    std::optional<PixelFormat> format() const;
    // The node's id in the daemon's graph; 0 while it is not published.
    uint32_t nodeID() const;
    uint64_t framesSent() const;
    // How often the node was published again after the daemon went away.
    uint64_t republished() const;

    struct Impl;

private:
    explicit PipeWireVideoSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirola
