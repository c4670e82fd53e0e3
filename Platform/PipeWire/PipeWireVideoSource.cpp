#include "Platform/PipeWire/PipeWireVideoSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Platform/PipeWire/PipeWireConnection.h"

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

// A link out of the node, bound to follow its state: each running one is a reader.
struct LinkWatch {
    PipeWireVideoSource::Impl* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    pw_link_events events{};
    pw_link_state state = PW_LINK_STATE_INIT;
};

}  // namespace

struct PipeWireVideoSource::Impl {
    Options options;
    ReadersChanged onReaders;
    // Loop thread (or under the loop lock) only, from here to `links`.
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_registry_events registryEvents{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_stream_events events{};
    size_t stride = 0;
    // Seconds between pictures when the readers took a rate below the
    // node's own (0: as they come), and when the next may go.
    double period = 0;
    std::optional<double> nextDue;
    int reported = 0;  // readers last told
    std::string error;
    std::map<uint32_t, std::unique_ptr<LinkWatch>> links;  // links out of the node, by global id

    std::atomic<bool> isStreaming{false};
    std::atomic<bool> settled{false};
    std::atomic<uint32_t> node{0};
    std::atomic<uint32_t> negotiated{0};  // a PixelFormat, 0 for none
    std::atomic<int> readerCount{0};
    std::atomic<uint64_t> sent{0};

    // Last: it goes first, while what its node's callbacks reach is here.
    std::unique_ptr<PipeWireConnection> connection;

    // Loop locked: tells the owner how many read, when that changed. A
    // running node whose links are not known yet has at least one.
    void recount() {
        int active = 0;
        for (const auto& [id, link] : links) active += link->state == PW_LINK_STATE_ACTIVE;
        const int now = isStreaming ? std::max(active, 1) : 0;
        readerCount = now;
        if (now == reported) return;
        reported = now;
        if (onReaders) onReaders(now);
    }

    void setStreaming(bool now) {
        isStreaming = now;
        recount();
    }

    // Loop locked: the node goes.
    void detach() {
        for (auto& [id, link] : links) {
            spa_hook_remove(&link->listener);
            pw_proxy_destroy(link->proxy);
        }
        links.clear();
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        registry = nullptr;
        if (stream) pw_stream_destroy(stream);
        stream = nullptr;
        node = 0;
        negotiated = 0;
        setStreaming(false);
    }

    // Loop locked: the node on a new connection to the daemon.
    bool attach(pw_core* core, std::string* why) {
        settled = false;
        error.clear();

        // The graph's links, to count the node's readers.
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        if (registry) {
            registryEvents = {};
            registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
            registryEvents.global = &Impl::globalAdded;
            registryEvents.global_remove = &Impl::globalRemoved;
            pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        }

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
        pw_stream_add_listener(stream, &streamListener, &events, this);

        // One format object per offered format, the preferred first. The
        // rate is any from one picture a second up to the node's, its own
        // preferred: a reader that asks for a rate (as call apps and
        // browsers do) gets it, where a rate of 0/1 alone (variable) met
        // none of theirs and the link was refused.
        uint8_t bytes[2048];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        spa_rectangle size = SPA_RECTANGLE(uint32_t(options.width), uint32_t(options.height));
        spa_fraction rate = SPA_FRACTION(uint32_t(options.framesPerSecond), 1);
        spa_fraction slowest = SPA_FRACTION(1, 1);
        std::vector<const spa_pod*> params;
        for (PixelFormat f : options.formats) {
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format, SPA_POD_Id(spaFormat(f)),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &rate),
                SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&rate))));
        }
        // The daemon makes the buffers, whole, before any reader gets them;
        // the stream maps them once. Buffers the node made itself now and
        // then reached a reader as empty shells (the daemon passed them on
        // before the node had filled them in), and that reader got nothing
        // but empty frames.
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params.data(), uint32_t(params.size())) <
            0) {
            *why = std::string("the node was refused: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR && error) self->error = error;
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node = pw_stream_get_node_id(self->stream);
            self->connection->published(self->node);
        }
        if (state != PW_STREAM_STATE_CONNECTING) self->settled = true;
        pw_thread_loop_signal(self->connection->loop(), false);
        self->setStreaming(state == PW_STREAM_STATE_STREAMING);
        // A node the daemon drops is published again.
        if (state == PW_STREAM_STATE_ERROR)
            self->connection->dropped("the daemon dropped the node (" + (self->error.empty() ? "no reason" : self->error) + ")");
    }

    static void globalAdded(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props || !self->stream) return;
        const uint32_t ours = pw_stream_get_node_id(self->stream);
        const char* from = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
        if (ours == SPA_ID_INVALID || !from || std::strtoul(from, nullptr, 10) != ours) return;
        auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Link,
                                                              PW_VERSION_LINK, 0));
        if (!proxy) return;
        auto link = std::make_unique<LinkWatch>();
        link->owner = self;
        link->proxy = proxy;
        link->events.version = PW_VERSION_LINK_EVENTS;
        link->events.info = &Impl::linkInfo;
        pw_proxy_add_object_listener(proxy, &link->listener, &link->events, link.get());
        self->links[id] = std::move(link);
    }

    static void globalRemoved(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        auto it = self->links.find(id);
        if (it == self->links.end()) return;
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        self->links.erase(it);
        self->recount();
    }

    static void linkInfo(void* data, const pw_link_info* info) {
        auto* link = static_cast<LinkWatch*>(data);
        if (!info || !(info->change_mask & PW_LINK_CHANGE_MASK_STATE)) return;
        link->state = info->state;
        link->owner->recount();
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
        const spa_fraction rate = info.framerate;
        const bool slower = rate.num > 0 && rate.denom > 0 &&
                            int64_t(rate.num) < int64_t(self->options.framesPerSecond) * int64_t(rate.denom);
        self->period = slower ? double(rate.denom) / double(rate.num) : 0;
        self->nextDue.reset();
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
};

std::unique_ptr<PipeWireVideoSource> PipeWireVideoSource::create(const Options& options, ReadersChanged onReaders,
                                                                 std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (options.width <= 0 || options.height <= 0 || options.framesPerSecond <= 0 || options.formats.empty()) {
        *why = "unusable size, rate or formats";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->onReaders = std::move(onReaders);
    Impl* raw = impl.get();
    PipeWireConnection::Options connection;
    connection.name = options.name;
    connection.threadName = "mirola-pipewire";
    connection.watchName = "mirola.pipewire.watch";
    connection.reconnectInterval = options.reconnectInterval;
    impl->connection = PipeWireConnection::create(
        connection,
        {[raw](pw_core* core, std::string* reason) { return raw->attach(core, reason); }, [raw] { raw->detach(); },
         {}},
        why);
    if (!impl->connection) return nullptr;

    pw_thread_loop* loop = impl->connection->loop();
    pw_thread_loop_lock(loop);
    impl->connection->start();
    // A daemon that answers gets a moment to take the node, so its id is
    // known on return.
    while (impl->connection->connected() && !impl->settled) {
        if (pw_thread_loop_timed_wait(loop, int(kConnectTimeout)) != 0) break;
    }
    pw_thread_loop_unlock(loop);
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
    pw_thread_loop* loop = d.connection->loop();
    pw_thread_loop_lock(loop);
    // The readers asked for fewer pictures a second than come: a picture
    // goes on a slot of their rate, a quarter of a period early at most, so
    // an uneven arrival neither lets two through nor skips one.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (d.period > 0 && d.nextDue && now < *d.nextDue - d.period / 4) {
        pw_thread_loop_unlock(loop);
        return false;
    }
    pw_buffer* b = d.stream && d.connection->connected() ? pw_stream_dequeue_buffer(d.stream) : nullptr;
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
    if (sent && d.period > 0)
        d.nextDue = d.nextDue && now < *d.nextDue + d.period ? *d.nextDue + d.period : now + d.period;
    pw_thread_loop_unlock(loop);
    if (sent) ++d.sent;
    return sent;
}

bool PipeWireVideoSource::streaming() const { return impl_->isStreaming; }
int PipeWireVideoSource::readers() const { return impl_->readerCount; }

std::optional<PixelFormat> PipeWireVideoSource::format() const {
    const uint32_t f = impl_->negotiated;
    if (f == 0) return std::nullopt;
    return PixelFormat(f);
}

uint32_t PipeWireVideoSource::nodeID() const { return impl_->node; }
uint64_t PipeWireVideoSource::framesSent() const { return impl_->sent; }
uint64_t PipeWireVideoSource::republished() const { return impl_->connection->republished(); }

}  // namespace mirola
