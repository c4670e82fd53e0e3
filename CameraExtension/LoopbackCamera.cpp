/*
 * Feeds the camera's frames to one labelled loopback device at a time and reports how many
 * programs read it. A rescan, run at start, on device folder changes and when the writer finds its
 * device gone, probes the nodes and takes the first labelled one that opens. Taking it creates a
 * stream client whose frames go through Output::write, while a timer passes reader counts back to
 * that client. Device state changes only on the camera's queue, and letting go closes the client
 * before the output is dropped.
 */
#include "CameraExtension/LoopbackCamera.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Platform/Log/Log.h"
#include "Shared/YUVConverter.h"

namespace mirola {

// The writer and what a frame needs on its way to it. Frames come on the
// client's delivery queue; the rest happens on the camera's queue, which
// closes the client before it drops the writer.
struct LoopbackCamera::Output {
    std::unique_ptr<LoopbackWriter> writer;
    std::shared_ptr<mediaio::LocalStreamClient> client;
    YUVConverter converter;
    PixelBufferRef rgb;  // a '2vuy' frame for an RGB device
    // The count last passed to the client; starting at 0, a device without readers causes no call.
    int readers = 0;     // camera queue only

    // Converts only when frame and device differ in kind: yuv422 to an RGB device and BGRA to a
    // YUV device are converted, the other two pairs go straight through. The format given to the
    // writer describes the rows handed over, not the device, so a bgrx device is also given bgra.
    void write(const PixelBuffer& frame) {
        const bool rgbDevice = writer->format() == LoopbackFormat::bgra || writer->format() == LoopbackFormat::bgrx;
        if (frame.format() == PixelFormat::yuv422 && rgbDevice) {
            // The buffer is reused from frame to frame and remade only when the size changes. If
            // none can be had, this frame is dropped and the next one tries again.
            if (!rgb || rgb->width() != frame.width() || rgb->height() != frame.height())
                rgb = PixelBuffer::make(PixelFormat::bgra, frame.width(), frame.height());
            if (!rgb) return;
            YUVConverter::convertRowsToBGRA(frame.data(), frame.bytesPerRow(), rgb->data(), rgb->bytesPerRow(),
                                            frame.width(), frame.height());
            writer->write(rgb->data(), rgb->bytesPerRow(), LoopbackFormat::bgra);
        } else if (frame.format() == PixelFormat::yuv422) {
            writer->write(frame.data(), frame.bytesPerRow(), LoopbackFormat::uyvy);
        } else if (rgbDevice) {
            writer->write(frame.data(), frame.bytesPerRow(), LoopbackFormat::bgra);
        } else if (auto yuv = converter.convert(frame)) {
            // The one conversion of the frame; YUYV devices get it swapped while copied.
            writer->write(yuv->data(), yuv->bytesPerRow(), LoopbackFormat::uyvy);
        }
    }
};

// Returns a camera even when no device is there yet. The first scan runs inside the sync call, so
// device() can already answer when this returns.
std::unique_ptr<LoopbackCamera> LoopbackCamera::start(const std::shared_ptr<mediaio::Provider>& provider,
                                                      const std::shared_ptr<OrvanexDeviceSource>& camera,
                                                      Settings settings) {
    std::unique_ptr<LoopbackCamera> out(new LoopbackCamera());
    out->provider_ = provider;
    out->camera_ = camera;
    out->settings_ = std::move(settings);
    out->queue_ = SerialQueue::create("mirola.camera.v4l2loopback");
    LoopbackCamera* self = out.get();
    out->queue_->sync([self] {
        // Made before the first rescan, because take() schedules it as soon as a device opens.
        self->poll_ = self->queue_->makeTimer([self] { self->countReaders(); });
        self->watch_ = self->settings_.video->watchDevices(self->queue_, [self] { self->rescan(); });
        if (!self->watch_) log::error("v4l2loopback: the device folder cannot be watched; a device loaded later is not seen");
        self->rescan();
        if (!self->output_)
            log::info("v4l2loopback: no device labelled \"" + self->settings_.label + "\" yet; taken when one appears");
    });
    return out;
}

LoopbackCamera::~LoopbackCamera() {
    queue_->sync([this] {
        // The watch and the timer stop first, on the queue, since both callbacks hold a bare
        // pointer to this object and could otherwise scan again during teardown.
        watch_.reset();
        poll_->cancel();
        if (output_) output_->client->close();
        output_.reset();
    });
    SerialQueue::settle(queue_);
}

std::optional<LoopbackCamera::Device> LoopbackCamera::device() const {
    std::optional<Device> out;
    // Copied out on the queue, because a rescan there may replace or drop the output at any
    // moment.
    queue_->sync([&] {
        if (output_) out = Device{output_->writer->path(), output_->writer->format(), output_->writer->hasUsageEvents()};
    });
    return out;
}

// Keeps the current device while it is listed and not gone; otherwise lets it go and searches on
// in the same pass, so a replacement can be taken at once.
void LoopbackCamera::rescan() {
    const std::vector<std::string> nodes = settings_.video->devices();
    auto listed = [&](const std::string& path) { return std::find(nodes.begin(), nodes.end(), path) != nodes.end(); };
    // A node that went may come back as something else.
    std::erase_if(others_, [&](const std::string& p) { return !listed(p); });
    std::erase_if(refused_, [&](const std::string& p) { return !listed(p); });
    if (output_) {
        if (!listed(output_->writer->path())) {
            letGo(output_->writer->path() + " went away");
        } else if (output_->writer->gone()) {
            // Unloaded, and perhaps loaded again under the same name.
            letGo(output_->writer->path() + " is gone");
        } else {
            // Other labelled nodes are not even probed while the current one holds.
            return;
        }
    }
    for (const auto& path : nodes) {
        // Nodes already judged are skipped for as long as they stay listed, so a refused one is
        // not opened again at every folder change.
        if (others_.contains(path) || refused_.contains(path)) continue;
        switch (LoopbackWriter::probe(*settings_.video, path, settings_.label)) {
            case LoopbackWriter::Probe::other: others_.insert(path); break;
            case LoopbackWriter::Probe::unknown: break;  // asked again at its next change
            case LoopbackWriter::Probe::labelled:
                take(path);
                // take() returns nothing; an output that is still empty means the node was
                // refused. With two labelled nodes of which the first fails to open, the loop goes
                // on to the second.
                if (output_) return;
                break;
        }
    }
}

void LoopbackCamera::take(const std::string& path) {
    const CameraDeviceSpec& spec = camera_->spec();
    std::string why;
    auto writer = LoopbackWriter::open(settings_.video, path, int(spec.width), int(spec.height), &why);
    if (!writer) {
        log::error("v4l2loopback: " + why);
        refused_.insert(path);
        return;
    }
    log::info("v4l2loopback: " + spec.name + " on " + path + " in " + describe(writer->format()) +
              (writer->hasUsageEvents() ? ", readers from usage events" : ", readers from open descriptors"));
    auto output = std::make_shared<Output>();
    output->writer = std::move(writer);
    // Readers can open a loopback only once it holds a frame: the
    // placeholder goes first.
    if (const auto& placeholder = camera_->placeholder()) output->write(*placeholder);
    // The output owns the client and the client holds the callback, so a shared pointer here would
    // keep both alive forever. Locking it keeps the output alive for the length of one write.
    std::weak_ptr<Output> weak = output;
    const mediaio::ClientIdentity us{int32_t(::getpid()), uint32_t(::getuid()), "v4l2loopback"};
    output->client = mediaio::LocalStreamClient::create(provider_, camera_->sourceStream()->stream(), us,
                                                        [weak](const mediaio::SampleBuffer& sample) {
                                                            auto o = weak.lock();
                                                            if (o && sample.image) o->write(*sample.image);
                                                        });
    output_ = std::move(output);
    // Counting runs only while a device is held; letGo() parks the timer again.
    poll_->schedule(0, settings_.readerPoll);
}

// Needs an output to be set. The timer is parked rather than cancelled so that the next take() can
// schedule it again.
void LoopbackCamera::letGo(const std::string& why) {
    log::info("v4l2loopback: " + why + "; " + camera_->spec().name + " is no longer written there");
    poll_->park();
    // No frame is being written once the client is closed.
    output_->client->close();
    output_.reset();
}

void LoopbackCamera::countReaders() {
    if (!output_) return;
    if (output_->writer->gone()) {
        // Catches a device that went without a folder change being seen. The rescan drops this
        // output and may set another, so nothing here may use the old one afterwards.
        rescan();
        return;
    }
    // A negative count becomes 0, since the cast to size_t below would turn -1 into a huge number
    // of readers.
    const int readers = std::max(output_->writer->readers(), 0);
    // The client hears only of changes: polls giving 0, 2, 2, 1 lead to two calls, with 2 and then
    // 1.
    if (readers == output_->readers) return;
    output_->readers = readers;
    output_->client->setReaders(size_t(readers));
}

}  // namespace mirola
