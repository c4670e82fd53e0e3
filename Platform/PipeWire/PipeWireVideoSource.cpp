#include "Platform/PipeWire/PipeWireVideoSource.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Platform/Log/Log.h"

namespace mirola {

namespace {

// How long create() waits for the daemon to take the node.
constexpr double kConnectTimeout = 3.0;

spa_video_format spaFormat(PixelFormat f) {
    return f == PixelFormat::yuv422 ? SPA_VIDEO_FORMAT_UYVY : SPA_VIDEO_FORMAT_BGRA;
}

std::optional<PixelFormat> pixelFormat(uint32_t spa) {
    if (spa == SPA_VIDEO_FORMAT_BGRA) return PixelFormat::bgra;
    if (spa == SPA_VIDEO_FORMAT_UYVY) return PixelFormat::yuv422;
    return std::nullopt;
}

size_t bytesPerPixel(PixelFormat f) { return f == PixelFormat::yuv422 ? 2 : 4; }

// One buffer's memory: a memfd mapped once, for the node's whole use of it.
struct Memory {
    int fd = -1;
    void* data = nullptr;
    size_t size = 0;
};

}  // namespace

struct PipeWireVideoSource::Impl {
    Options options;
    StreamingChanged onStreaming;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    // Loop thread (or under the loop lock) only, from here to `lost`.
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_core_events coreEvents{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_stream_events events{};
    spa_source* retry = nullptr;
    size_t stride = 0;
    bool lost = false;
    bool announce = false;  // log the node id once it is published again
    std::string error;

    std::atomic<bool> isStreaming{false};
    std::atomic<bool> settled{false};
    std::atomic<uint32_t> node{0};
    std::atomic<uint32_t> negotiated{0};  // a PixelFormat, 0 for none
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> again{0};

    ~Impl() {
        if (loop) pw_thread_loop_lock(loop);
        if (retry) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), retry);
        retry = nullptr;
        drop();
        if (loop) pw_thread_loop_unlock(loop);
        if (loop) pw_thread_loop_stop(loop);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }

    void setStreaming(bool now) {
        const bool before = isStreaming.exchange(now);
        if (now != before && onStreaming) onStreaming(now);
    }

    // Loop locked. The stream's buffers go back through removeBuffer.
    void drop() {
        if (stream) pw_stream_destroy(stream);
        stream = nullptr;
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        core = nullptr;
        node = 0;
        negotiated = 0;
        setStreaming(false);
    }

    // Loop locked: a connection to the daemon and the node on it.
    bool connect(std::string* why) {
        settled = false;
        error.clear();
        core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            *why = std::string("no PipeWire daemon: ") + std::strerror(errno);
            return false;
        }
        coreEvents = {};
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.error = &Impl::coreError;
        pw_core_add_listener(core, &coreListener, &coreEvents, this);

        const std::string description = options.description.empty() ? options.name : options.description;
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                 PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                                 PW_KEY_NODE_NAME, options.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                                 description.c_str(), PW_KEY_MEDIA_NAME, description.c_str(), nullptr);
        stream = pw_stream_new(core, options.name.c_str(), props);
        if (!stream) {
            *why = std::string("no stream: ") + std::strerror(errno);
            return false;
        }
        events = {};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Impl::stateChanged;
        events.param_changed = &Impl::paramChanged;
        events.add_buffer = &Impl::addBuffer;
        events.remove_buffer = &Impl::removeBuffer;
        pw_stream_add_listener(stream, &streamListener, &events, this);

        // One format object per offered format, the preferred first.
        uint8_t bytes[2048];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        spa_rectangle size = SPA_RECTANGLE(uint32_t(options.width), uint32_t(options.height));
        spa_fraction rate = SPA_FRACTION(uint32_t(options.framesPerSecond), 1);
        spa_fraction none = SPA_FRACTION(0, 1);
        std::vector<const spa_pod*> params;
        for (PixelFormat f : options.formats) {
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format, SPA_POD_Id(spaFormat(f)),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none),
                SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&rate))));
        }
        // The node makes its own buffers (addBuffer): memfds it maps once.
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
        if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params.data(), uint32_t(params.size())) <
            0) {
            *why = std::string("the node was refused: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    void retryIn(double seconds) {
        if (!retry) return;
        seconds = std::max(seconds, 0.001);
        timespec value{};
        value.tv_sec = time_t(seconds);
        value.tv_nsec = long((seconds - std::floor(seconds)) * 1e9);
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), retry, &value, nullptr, false);
    }

    // Loop thread.
    void connectionLost() {
        if (lost) return;
        lost = true;
        log::info("PipeWire: " + options.name + ": the daemon went away; the node is published again once it is back");
        retryIn(0);
    }

    static void retryNow(void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (!self->lost) return;
        self->drop();
        std::string why;
        if (!self->connect(&why)) {
            self->drop();
            self->retryIn(self->options.reconnectInterval);
            return;
        }
        self->lost = false;
        self->announce = true;
        ++self->again;
    }

    static void coreError(void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) self->connectionLost();
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR && error) self->error = error;
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node = pw_stream_get_node_id(self->stream);
            if (self->announce && self->node != SPA_ID_INVALID) {
                self->announce = false;
                log::info("PipeWire: " + self->options.name + " published again as node " +
                          std::to_string(self->node.load()));
            }
        }
        if (state != PW_STREAM_STATE_CONNECTING) self->settled = true;
        pw_thread_loop_signal(self->loop, false);
        self->setStreaming(state == PW_STREAM_STATE_STREAMING);
        // Once published, a node the daemon drops is published again.
        if (state == PW_STREAM_STATE_ERROR && self->retry) self->connectionLost();
    }

    static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        const auto format = param && spa_format_video_raw_parse(param, &info) >= 0 ? pixelFormat(info.format)
                                                                                   : std::nullopt;
        if (!format) {
            self->negotiated = 0;
            return;
        }
        self->stride = size_t(self->options.width) * bytesPerPixel(*format);
        uint8_t bytes[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(self->stride) * self->options.height),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(self->stride)),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        pw_stream_update_params(self->stream, params, 1);
        self->negotiated = uint32_t(*format);
    }

    static void addBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<Impl*>(data);
        spa_data& d = buffer->buffer->datas[0];
        if ((d.type & (1u << SPA_DATA_MemFd)) == 0 || self->stride == 0) return;
        const size_t size = self->stride * size_t(self->options.height);
        const int fd = ::memfd_create("mirola-pipewire", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return;
        // Sealed, so a consumer can map it without fearing it shrinks.
        void* p = MAP_FAILED;
        if (::ftruncate(fd, off_t(size)) == 0 &&
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0)
            p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return;
        }
        buffer->user_data = new Memory{fd, p, size};
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        d.maxsize = uint32_t(size);
        d.data = p;
    }

    static void removeBuffer(void*, pw_buffer* buffer) {
        auto* memory = static_cast<Memory*>(buffer->user_data);
        if (!memory) return;
        spa_data& d = buffer->buffer->datas[0];
        d.data = nullptr;
        d.fd = -1;
        ::munmap(memory->data, memory->size);
        ::close(memory->fd);
        delete memory;
        buffer->user_data = nullptr;
    }
};

std::unique_ptr<PipeWireVideoSource> PipeWireVideoSource::create(const Options& options, StreamingChanged onStreaming,
                                                                 std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (options.width <= 0 || options.height <= 0 || options.framesPerSecond <= 0 || options.formats.empty()) {
        *why = "unusable size, rate or formats";
        return nullptr;
    }
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->onStreaming = std::move(onStreaming);
    impl->loop = pw_thread_loop_new("mirola-pipewire", nullptr);
    if (!impl->loop) {
        *why = "no loop";
        return nullptr;
    }
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (!impl->context || pw_thread_loop_start(impl->loop) < 0) {
        *why = "no context";
        return nullptr;
    }
    pw_thread_loop_lock(impl->loop);
    struct Unlock {
        pw_thread_loop* loop;
        ~Unlock() { pw_thread_loop_unlock(loop); }
    } unlock{impl->loop};

    if (!impl->connect(why)) return nullptr;
    while (!impl->settled) {
        if (pw_thread_loop_timed_wait(impl->loop, int(kConnectTimeout)) != 0) break;
    }
    const pw_stream_state state = pw_stream_get_state(impl->stream, nullptr);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED ||
        state == PW_STREAM_STATE_CONNECTING) {
        *why = impl->error.empty() ? std::string("the daemon did not take the node") : impl->error;
        return nullptr;
    }
    // From here on a lost daemon is waited for.
    impl->retry = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), &Impl::retryNow, impl.get());
    return std::unique_ptr<PipeWireVideoSource>(new PipeWireVideoSource(std::move(impl)));
}

PipeWireVideoSource::PipeWireVideoSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireVideoSource::~PipeWireVideoSource() = default;

bool PipeWireVideoSource::push(const PixelBuffer& frame, const Convert& convert) {
    Impl& d = *impl_;
    const auto format = this->format();
    if (!d.isStreaming || !format || frame.width() != d.options.width || frame.height() != d.options.height ||
        (frame.format() != *format && !convert))
        return false;
    pw_thread_loop_lock(d.loop);
    pw_buffer* b = d.stream && !d.lost ? pw_stream_dequeue_buffer(d.stream) : nullptr;
    bool sent = false;
    if (b != nullptr) {
        spa_data& data = b->buffer->datas[0];
        const size_t stride = d.stride;
        const size_t rows = size_t(frame.height());
        // The format may have changed since it was read above: what the
        // buffer is for now decides.
        const uint32_t negotiated = d.negotiated;
        const PixelFormat now = PixelFormat(negotiated);
        if (data.data != nullptr && negotiated != 0 && stride > 0 && data.maxsize >= stride * rows) {
            auto* out = static_cast<uint8_t*>(data.data);
            if (frame.format() == now) {
                const size_t row = size_t(frame.width()) * bytesPerPixel(now);
                if (frame.bytesPerRow() == stride && row == stride) {
                    std::memcpy(out, frame.data(), stride * rows);
                } else {
                    for (size_t y = 0; y < rows; ++y)
                        std::memcpy(out + y * stride, frame.data() + y * frame.bytesPerRow(), row);
                }
                sent = true;
            } else if (convert) {
                sent = convert(frame, now, out, stride);
            }
        }
        data.chunk->offset = 0;
        data.chunk->size = sent ? uint32_t(stride * rows) : 0;
        data.chunk->stride = int32_t(stride);
        pw_stream_queue_buffer(d.stream, b);
        if (sent) pw_stream_trigger_process(d.stream);
    }
    pw_thread_loop_unlock(d.loop);
    if (sent) ++d.sent;
    return sent;
}

bool PipeWireVideoSource::streaming() const { return impl_->isStreaming; }

std::optional<PixelFormat> PipeWireVideoSource::format() const {
    const uint32_t f = impl_->negotiated;
    if (f == 0) return std::nullopt;
    return PixelFormat(f);
}

uint32_t PipeWireVideoSource::nodeID() const { return impl_->node; }
uint64_t PipeWireVideoSource::framesSent() const { return impl_->sent; }
uint64_t PipeWireVideoSource::republished() const { return impl_->again; }

}  // namespace mirola
