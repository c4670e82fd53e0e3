#include "Platform/PipeWire/PipeWireAudioSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Platform/PipeWire/PipeWireConnection.h"
#include "Platform/PipeWire/PipeWireDefaults.h"

namespace mirola {

struct PipeWireAudioSource::Impl {
    Options options;
    Reading onReading;
    Render render;
    // Loop thread (or under the loop lock) only, from here to `told`.
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_stream_events events{};
    bool told = false;  // reading, as last told

    std::atomic<bool> isReading{false};
    std::atomic<uint32_t> node{0};
    std::atomic<uint64_t> periods{0};
    std::atomic<uint64_t> late{0};
    // Set as reading starts or stops; the graph's thread then forgets its
    // last cycle. That thread's own, from there on.
    std::atomic<bool> newRun{true};
    static constexpr int64_t outOfTheGraph = 1000000000;  // ns
    int64_t lastCycle = 0;  // the last period's cycle start, graph clock
    int64_t lastPeriod = 0;
    bool lastLost = false;

    std::unique_ptr<PipeWireDefaults> defaults;  // when asked for

    // Last: it goes first, while what its node's callbacks reach is here.
    std::unique_ptr<PipeWireConnection> connection;

    // Loop locked.
    void setReading(bool now) {
        isReading = now;
        if (now == told) return;
        newRun = true;
        told = now;
        if (onReading) onReading(now);
    }

    // Loop locked.
    void detach() {
        if (defaults) defaults->detach();
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        stream = nullptr;
        node = 0;
        setReading(false);
    }

    // Loop locked: the node on a new connection to the daemon.
    bool attach(pw_core* core, std::string* why) {
        // Asked for before the node appears: what the session manager
        // does with it then follows from what it kept. On a connection of
        // its own (PipeWireDefaults says why); the node goes without it
        // where the daemon does not take that one.
        if (defaults) defaults->attach(pw_core_get_context(core), options.remote);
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

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->node = pw_stream_get_node_id(self->stream);
            self->connection->published(self->node);
        }
        self->setReading(state == PW_STREAM_STATE_STREAMING);
        if (state == PW_STREAM_STATE_ERROR)
            self->connection->dropped(std::string("the daemon dropped the node (") + (error ? error : "no reason") +
                                      ")");
    }

    // The graph's real-time thread: how long after its time (the cycle's
    // start on the graph's clock) this period is asked for. A period or
    // more late, the graph lost time: its driver woke late or the cycle
    // waited for another node.
    //
    // A graph whose driver stood still may start again from the present,
    // asking the next period on time: its clock then moved on by much more
    // than the period asked before, and the cycles between never ran. That
    // counts as a late period too, unless the one before was late already
    // (the same stop, the clock put right after it). A clock a second or
    // more on had us out of the graph, nobody reading us: no lost time.
    void noteLateness(uint32_t frames) {
        pw_time t{};
        if (pw_stream_get_time_n(stream, &t, sizeof t) != 0 || t.now <= 0 || options.rate == 0) return;
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        const int64_t period = int64_t(frames) * 1000000000 / int64_t(options.rate);
        // Between two runs of reading the graph leaves us out: no lost time.
        if (newRun.exchange(false, std::memory_order_relaxed)) lastCycle = 0;
        bool lost = now - t.now >= period;
        if (!lost && lastCycle > 0 && !lastLost) {
            const int64_t moved = t.now - lastCycle;
            lost = moved > lastPeriod + period / 2 && moved < outOfTheGraph;
        }
        if (lost) late.fetch_add(1, std::memory_order_relaxed);
        lastLost = lost;
        lastCycle = t.now;
        lastPeriod = period;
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
        self->noteLateness(frames);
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
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->onReading = std::move(onReading);
    impl->render = std::move(render);
    Impl* raw = impl.get();
    if (options.defaultInput) {
        impl->defaults = std::make_unique<PipeWireDefaults>(
            options.defaultInput, [raw] { pw_thread_loop_signal(raw->connection->loop(), false); });
    }
    PipeWireConnection::Options connection;
    connection.name = options.name;
    connection.threadName = "mirola-pw-mic";
    connection.watchName = "mirola.pipewire.mic.watch";
    connection.remote = options.remote;
    // The real-time client setup (as every sound program has): the thread
    // that renders each period runs at real-time priority where the system
    // allows, so a busy machine does not make the node late for the graph.
    connection.config = "client-rt.conf";
    connection.reconnectInterval = options.reconnectInterval;
    impl->connection = PipeWireConnection::create(
        connection,
        {[raw](pw_core* core, std::string* reason) { return raw->attach(core, reason); }, [raw] { raw->detach(); },
         [raw] { raw->setReading(false); }},
        why);
    if (!impl->connection) return nullptr;
    pw_thread_loop_lock(impl->connection->loop());
    impl->connection->start();
    pw_thread_loop_unlock(impl->connection->loop());
    return std::unique_ptr<PipeWireAudioSource>(new PipeWireAudioSource(std::move(impl)));
}

PipeWireAudioSource::PipeWireAudioSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireAudioSource::~PipeWireAudioSource() = default;

bool PipeWireAudioSource::reading() const { return impl_->isReading; }
uint32_t PipeWireAudioSource::nodeID() const { return impl_->node; }
uint64_t PipeWireAudioSource::periods() const { return impl_->periods.load(std::memory_order_relaxed); }
bool PipeWireAudioSource::caughtUp(double seconds) {
    if (!impl_->defaults) return false;
    pw_thread_loop* loop = impl_->connection->loop();
    // The loop's own thread would wait for itself.
    if (pw_thread_loop_in_thread(loop)) return false;
    pw_thread_loop_lock(loop);
    const int seq = impl_->defaults->askAfterAll();
    bool done = false;
    if (seq >= 0) {
        timespec until{};
        pw_thread_loop_get_time(loop, &until, int64_t(seconds * 1e9));
        while (!(done = impl_->defaults->answered(seq))) {
            if (pw_thread_loop_timed_wait_full(loop, &until) != 0) {
                done = impl_->defaults->answered(seq);
                break;
            }
        }
    }
    pw_thread_loop_unlock(loop);
    return done;
}

uint64_t PipeWireAudioSource::latePeriods() const { return impl_->late.load(std::memory_order_relaxed); }

}  // namespace mirola
