#include "Platform/PipeWire/PipeWireAudioSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/PipeWire/PipeWireSocketWatch.h"

namespace mirola {

struct PipeWireAudioSource::Impl {
    Options options;
    Reading onReading;
    Render render;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    // Loop thread (or under the loop lock) only, from here to `saidWaiting`.
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_core_events coreEvents{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_stream_events events{};
    spa_source* retry = nullptr;
    bool connected = false;    // a connection whose node the daemon has not dropped
    bool announce = true;      // log the node id once it is published
    bool saidWaiting = false;  // the wait for the daemon is logged once per absence
    bool told = false;         // reading, as last told

    std::shared_ptr<SerialQueue> watchQueue;
    std::unique_ptr<PipeWireSocketWatch> watch;

    std::atomic<bool> isReading{false};
    std::atomic<uint32_t> node{0};
    std::atomic<uint64_t> periods{0};

    ~Impl() {
        if (watchQueue) watchQueue->sync([this] { watch.reset(); });
        if (loop) pw_thread_loop_lock(loop);
        if (retry) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), retry);
        retry = nullptr;
        drop();
        if (loop) pw_thread_loop_unlock(loop);
        if (loop) pw_thread_loop_stop(loop);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
        if (watchQueue) SerialQueue::settle(watchQueue);
    }

    // Loop locked.
    void setReading(bool now) {
        isReading = now;
        if (now == told) return;
        told = now;
        if (onReading) onReading(now);
    }

    // Loop locked.
    void drop() {
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        stream = nullptr;
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        core = nullptr;
        node = 0;
        setReading(false);
    }

    // Loop locked: a connection to the daemon and the node on it.
    bool connect(std::string* why) {
        pw_properties* coreProps =
            options.remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, options.remote.c_str(), nullptr);
        core = pw_context_connect(context, coreProps, 0);
        if (!core) {
            *why = std::string("no PipeWire daemon: ") + std::strerror(errno);
            return false;
        }
        coreEvents = {};
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.error = &Impl::coreError;
        pw_core_add_listener(core, &coreListener, &coreEvents, this);

        const std::string description = options.description.empty() ? options.name : options.description;
        const std::string latency = std::to_string(options.periodFrames) + "/" + std::to_string(options.rate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
            PW_KEY_NODE_NAME, options.name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_MEDIA_NAME,
            description.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        for (const auto& [key, value] : options.properties) pw_properties_set(props, key.c_str(), value.c_str());
        stream = pw_stream_new(core, options.name.c_str(), props);
        if (!stream) {
            *why = std::string("no stream: ") + std::strerror(errno);
            return false;
        }
        events = {};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Impl::stateChanged;
        events.process = &Impl::process;
        pw_stream_add_listener(stream, &streamListener, &events, this);

        uint8_t bytes[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = options.rate;
        info.channels = options.channels;
        if (options.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else if (options.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        // Not linked to anything by the session manager: a source waits for
        // its readers. Rendered on the graph's own thread, on its time.
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
            *why = std::string("the node was refused: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Loop locked: one try; on failure the next one is a tick away.
    void tryConnect() {
        drop();
        std::string why;
        if (connect(&why)) {
            connected = true;
            return;
        }
        drop();
        if (!saidWaiting) {
            saidWaiting = true;
            log::info("PipeWire: " + options.name + " waits for the daemon (" + why +
                      "); it is published once the daemon is there");
        }
        retryIn(options.reconnectInterval);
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
    void connectionLost(const std::string& what) {
        if (!connected) return;
        connected = false;
        saidWaiting = true;
        announce = true;
        setReading(false);
        log::info("PipeWire: " + options.name + ": " + what + "; the node is published again once the daemon takes it");
        retryIn(0);
    }

    static void retryNow(void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (!self->connected) self->tryConnect();
    }

    static void coreError(void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) self->connectionLost("the daemon went away");
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node = pw_stream_get_node_id(self->stream);
            if (self->announce && self->node != SPA_ID_INVALID) {
                self->announce = false;
                self->saidWaiting = false;
                log::info("PipeWire: " + self->options.name + " published as node " + std::to_string(self->node.load()));
            }
        }
        self->setReading(state == PW_STREAM_STATE_STREAMING);
        if (state == PW_STREAM_STATE_ERROR)
            self->connectionLost(std::string("the daemon dropped the node (") + (error ? error : "no reason") + ")");
    }

    // The graph's real-time thread: one period for the readers.
    static void process(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        const uint32_t stride = uint32_t(sizeof(float)) * self->options.channels;
        if (!d.data || stride == 0) {
            pw_stream_queue_buffer(self->stream, b);
            return;
        }
        uint32_t frames = d.maxsize / stride;
        if (b->requested > 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
        if (self->render) self->render(static_cast<float*>(d.data), frames);
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride);
        d.chunk->size = frames * stride;
        pw_stream_queue_buffer(self->stream, b);
        self->periods.fetch_add(1, std::memory_order_relaxed);
    }
};

std::unique_ptr<PipeWireAudioSource> PipeWireAudioSource::create(const Options& options, Reading onReading,
                                                                 Render render, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    if (options.name.empty() || options.channels == 0 || options.channels > SPA_AUDIO_MAX_CHANNELS ||
        options.rate == 0 || options.periodFrames == 0) {
        *why = "unusable name, channels, rate or period";
        return nullptr;
    }
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->onReading = std::move(onReading);
    impl->render = std::move(render);
    impl->loop = pw_thread_loop_new("mirola-pw-mic", nullptr);
    if (!impl->loop) {
        *why = "no loop";
        return nullptr;
    }
    // The real-time client setup (as every sound program has): the thread
    // that renders each period runs at real-time priority where the system
    // allows, so a busy machine does not make the node late for the graph.
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!impl->context || pw_thread_loop_start(impl->loop) < 0) {
        *why = "no context";
        return nullptr;
    }
    impl->retry = pw_loop_add_timer(pw_thread_loop_get_loop(impl->loop), &Impl::retryNow, impl.get());
    if (!impl->retry) {
        *why = "no timer";
        return nullptr;
    }
    Impl* raw = impl.get();
    impl->watchQueue = SerialQueue::create("mirola.pipewire.mic.watch");
    impl->watch = PipeWireSocketWatch::create(impl->watchQueue, [raw] {
        pw_thread_loop_lock(raw->loop);
        if (!raw->connected) raw->retryIn(0);
        pw_thread_loop_unlock(raw->loop);
    });
    pw_thread_loop_lock(impl->loop);
    impl->tryConnect();
    pw_thread_loop_unlock(impl->loop);
    return std::unique_ptr<PipeWireAudioSource>(new PipeWireAudioSource(std::move(impl)));
}

PipeWireAudioSource::PipeWireAudioSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireAudioSource::~PipeWireAudioSource() = default;

bool PipeWireAudioSource::reading() const { return impl_->isReading; }
uint32_t PipeWireAudioSource::nodeID() const { return impl_->node; }
uint64_t PipeWireAudioSource::periods() const { return impl_->periods.load(std::memory_order_relaxed); }

}  // namespace mirola
