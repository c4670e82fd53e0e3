#include "CameraExtension/SystemCameras.h"

#include <unistd.h>

#include "Platform/Log/Log.h"

namespace mirola {

using mediaio::LocalStreamClient;

namespace {

mediaio::ClientIdentity ourselves(const std::string& what) {
    return mediaio::ClientIdentity{int32_t(::getpid()), uint32_t(::getuid()), what};
}

// A frame in the format the node's consumers did not take is converted
// straight into the node's buffer: the frame's one conversion.
bool convertInto(const PixelBuffer& frame, PixelFormat to, uint8_t* out, size_t bytesPerRow) {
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
    std::shared_ptr<LocalStreamClient> client;
};

struct SystemCameras::Loopback {
    std::unique_ptr<LoopbackWriter> writer;
    std::shared_ptr<LocalStreamClient> client;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<TimerSource> poll;
    YUVConverter converter;
    PixelBufferRef rgb;    // a '2vuy' frame for an RGB device
    bool reading = false;  // queue only

    void write(const PixelBuffer& frame) {
        const bool rgbDevice = writer->format() == LoopbackFormat::bgra || writer->format() == LoopbackFormat::bgrx;
        if (frame.format() == PixelFormat::yuv422 && rgbDevice) {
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

std::unique_ptr<SystemCameras> SystemCameras::start(const std::shared_ptr<mediaio::Provider>& provider,
                                                    const std::vector<std::shared_ptr<OrvanexDeviceSource>>& cameras,
                                                    Settings settings) {
    std::unique_ptr<SystemCameras> out(new SystemCameras());
    bool pipewireFailed = !settings.pipewire;
    for (const auto& source : cameras) {
        auto cam = std::make_unique<Camera>();
        Camera* raw = cam.get();
        const CameraDeviceSpec& spec = source->spec();
        cam->client = LocalStreamClient::create(provider, source->sourceStream()->stream(), ourselves("pipewire"),
                                                [raw](const mediaio::SampleBuffer& sample) {
                                                    if (raw->node && sample.image) raw->node->push(*sample.image, convertInto);
                                                });
        if (!pipewireFailed) {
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
                [weak](bool streaming) {
                    if (auto c = weak.lock()) streaming ? c->start() : c->stop();
                },
                &why);
            if (cam->node) {
                log::info("PipeWire: " + spec.name + " published as node " + std::to_string(cam->node->nodeID()));
            } else {
                log::info("PipeWire: " + spec.name + " not published (" + why + "); the camera bus still serves it");
                pipewireFailed = true;
            }
        }
        out->cameras_.push_back(std::move(cam));
    }

    if (settings.video && !cameras.empty()) {
        const auto& landscape = cameras.front();
        const auto path = LoopbackWriter::find(*settings.video, settings.loopbackLabel);
        if (!path) {
            log::info("v4l2loopback: no device labelled \"" + settings.loopbackLabel + "\"; none written");
            return out;
        }
        std::string why;
        auto writer = LoopbackWriter::open(settings.video, *path, int(landscape->spec().width),
                                           int(landscape->spec().height), &why);
        if (!writer) {
            log::error("v4l2loopback: " + why);
            return out;
        }
        log::info("v4l2loopback: " + landscape->spec().name + " on " + *path + " in " + describe(writer->format()) +
                  (writer->hasUsageEvents() ? ", readers from usage events" : ", readers from open descriptors"));
        auto lb = std::make_unique<Loopback>();
        Loopback* raw = lb.get();
        lb->writer = std::move(writer);
        lb->queue = SerialQueue::create("mirola.camera.v4l2loopback");
        lb->client = LocalStreamClient::create(provider, landscape->sourceStream()->stream(), ourselves("v4l2loopback"),
                                               [raw](const mediaio::SampleBuffer& sample) {
                                                   if (sample.image) raw->write(*sample.image);
                                               });
        // Readers can open a loopback only once it holds a frame: the
        // placeholder goes first.
        if (const auto& placeholder = landscape->placeholder()) {
            lb->queue->sync([&] { raw->write(*placeholder); });
        }
        lb->poll = lb->queue->makeTimer([raw] {
            const bool reading = raw->writer->readers() > 0;
            if (reading == raw->reading) return;
            raw->reading = reading;
            reading ? raw->client->start() : raw->client->stop();
        });
        lb->poll->schedule(0, settings.readerPoll);
        out->loopback_ = std::move(lb);
    }
    return out;
}

SystemCameras::~SystemCameras() {
    if (loopback_) {
        loopback_->queue->sync([&] { loopback_->poll->cancel(); });
        loopback_->client->close();
    }
    for (auto& c : cameras_) {
        c->client->close();
        c->node.reset();
    }
}

PipeWireVideoSource* SystemCameras::node(size_t i) const {
    return i < cameras_.size() ? cameras_[i]->node.get() : nullptr;
}

LoopbackWriter* SystemCameras::loopback() const { return loopback_ ? loopback_->writer.get() : nullptr; }

}  // namespace mirola
