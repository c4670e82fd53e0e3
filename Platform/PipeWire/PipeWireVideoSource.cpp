#include "Platform/PipeWire/PipeWireVideoSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace mirola {

namespace {

// How long create() waits for the daemon to take the node.
constexpr double kConnectTimeout = 3.0;

spa_video_format spaFormat(PixelFormat f) {
    return f == PixelFormat::yuv422 ? SPA_VIDEO_FORMAT_UYVY : SPA_VIDEO_FORMAT_BGRA;
}

int bytesPerPixel(PixelFormat f) { return f == PixelFormat::yuv422 ? 2 : 4; }

}  // namespace

struct PipeWireVideoSource::Impl {
    Options options;
    StreamingChanged onStreaming;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_stream_events events{};
    std::atomic<bool> isStreaming{false};
    std::atomic<bool> settled{false};
    std::atomic<uint32_t> node{0};
    std::atomic<uint64_t> sent{0};
    std::string error;
    size_t stride = 0;

    ~Impl() {
        if (loop) pw_thread_loop_lock(loop);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (loop) pw_thread_loop_unlock(loop);
        if (loop) pw_thread_loop_stop(loop);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR && error) self->error = error;
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
            self->node = pw_stream_get_node_id(self->stream);
        if (state != PW_STREAM_STATE_CONNECTING) self->settled = true;
        const bool now = state == PW_STREAM_STATE_STREAMING;
        const bool before = self->isStreaming.exchange(now);
        pw_thread_loop_signal(self->loop, false);
        if (now != before && self->onStreaming) self->onStreaming(now);
    }

    static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->stride = size_t(self->options.width) * size_t(bytesPerPixel(self->options.format));
        uint8_t bytes[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(self->stride) * self->options.height),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(self->stride)),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        pw_stream_update_params(self->stream, params, 1);
    }
};

std::unique_ptr<PipeWireVideoSource> PipeWireVideoSource::create(const Options& options, StreamingChanged onStreaming,
                                                                 std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (options.width <= 0 || options.height <= 0 || options.framesPerSecond <= 0) {
        *why = "unusable size or rate";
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

    impl->core = pw_context_connect(impl->context, nullptr, 0);
    if (!impl->core) {
        *why = std::string("no PipeWire daemon: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string description = options.description.empty() ? options.name : options.description;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                             PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                             PW_KEY_NODE_NAME, options.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             description.c_str(), PW_KEY_MEDIA_NAME, description.c_str(), nullptr);
    impl->stream = pw_stream_new(impl->core, options.name.c_str(), props);
    if (!impl->stream) {
        *why = std::string("no stream: ") + std::strerror(errno);
        return nullptr;
    }
    impl->events.version = PW_VERSION_STREAM_EVENTS;
    impl->events.state_changed = &Impl::stateChanged;
    impl->events.param_changed = &Impl::paramChanged;
    pw_stream_add_listener(impl->stream, &impl->streamListener, &impl->events, impl.get());

    uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    spa_rectangle size = SPA_RECTANGLE(uint32_t(options.width), uint32_t(options.height));
    spa_fraction rate = SPA_FRACTION(uint32_t(options.framesPerSecond), 1);
    spa_fraction none = SPA_FRACTION(0, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(spaFormat(options.format)),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&rate)));
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        *why = std::string("the node was refused: ") + std::strerror(errno);
        return nullptr;
    }
    while (!impl->settled) {
        if (pw_thread_loop_timed_wait(impl->loop, int(kConnectTimeout)) != 0) break;
    }
    const pw_stream_state state = pw_stream_get_state(impl->stream, nullptr);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED ||
        state == PW_STREAM_STATE_CONNECTING) {
        *why = impl->error.empty() ? std::string("the daemon did not take the node") : impl->error;
        return nullptr;
    }
    return std::unique_ptr<PipeWireVideoSource>(new PipeWireVideoSource(std::move(impl)));
}

PipeWireVideoSource::PipeWireVideoSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireVideoSource::~PipeWireVideoSource() = default;

bool PipeWireVideoSource::push(const PixelBuffer& frame) {
    Impl& d = *impl_;
    if (!d.isStreaming || frame.format() != d.options.format || frame.width() != d.options.width ||
        frame.height() != d.options.height)
        return false;
    pw_thread_loop_lock(d.loop);
    pw_buffer* b = d.stream ? pw_stream_dequeue_buffer(d.stream) : nullptr;
    bool sent = false;
    if (b != nullptr) {
        spa_data& data = b->buffer->datas[0];
        const size_t stride = d.stride ? d.stride : size_t(d.options.width) * size_t(bytesPerPixel(d.options.format));
        const size_t row = size_t(frame.width()) * size_t(bytesPerPixel(d.options.format));
        const size_t rows = size_t(frame.height());
        if (data.data != nullptr && data.maxsize >= stride * rows) {
            auto* out = static_cast<uint8_t*>(data.data);
            if (frame.bytesPerRow() == stride && row == stride) {
                std::memcpy(out, frame.data(), stride * rows);
            } else {
                for (size_t y = 0; y < rows; ++y) std::memcpy(out + y * stride, frame.data() + y * frame.bytesPerRow(), row);
            }
            data.chunk->offset = 0;
            data.chunk->size = uint32_t(stride * rows);
            data.chunk->stride = int32_t(stride);
            sent = true;
        } else {
            data.chunk->size = 0;
        }
        pw_stream_queue_buffer(d.stream, b);
        if (sent) pw_stream_trigger_process(d.stream);
    }
    pw_thread_loop_unlock(d.loop);
    if (sent) ++d.sent;
    return sent;
}

bool PipeWireVideoSource::streaming() const { return impl_->isStreaming; }
uint32_t PipeWireVideoSource::nodeID() const { return impl_->node; }
uint64_t PipeWireVideoSource::framesSent() const { return impl_->sent; }

}  // namespace mirola
