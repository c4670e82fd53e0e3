/*
 * Records a PulseAudio source on the library's own loop thread and hands over the level of each
 * full block. start() builds the loop, the context and the stream in that order, and waits on the
 * calling thread until each is ready or one shared deadline passes. From then on the library calls
 * read(), which gathers samples and lets emit() report them. The loop's lock guards the PulseAudio
 * objects, while nameLock guards only the device name, which device() reads from other threads.
 */
#include "Sources/Panel/PulseLevelCapture.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <span>
#include <vector>

#include "Sources/Panel/LevelMeter.h"

namespace mirola {

struct PulseLevelCapture::Core {
    OnLevel onLevel;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    uint32_t channels = 1;
    std::vector<float> block;  // first channel of the block being gathered
    std::mutex nameLock;
    std::string device;

    // Stopping the loop joins its thread, so no callback can touch the members taken down after
    // it. The loop is freed last because disconnecting can still run state callbacks that signal
    // it. Also runs for a half-built Core when start() fails, hence the null checks. The loop's
    // lock must not be held here, nor may this run on the loop thread, for the join would never
    // end.
    ~Core() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    // Loop thread (or with the loop locked): asks for the description of the
    // source the stream records now; the answer comes on the loop thread.
    pa_operation* lookUpDevice() {
        // Null while the stream has no device name to give; callers then have no operation to wait
        // for or release.
        const char* name = pa_stream_get_device_name(stream);
        if (!name) return nullptr;
        return pa_context_get_source_info_by_name(
            context, name,
            [](pa_context*, const pa_source_info* info, int eol, void* ud) {
                auto* core = static_cast<Core*>(ud);
                // The library calls once per source found with eol 0, then once more with a
                // nonzero eol and no info. The text is copied because info is valid only during
                // the call.
                if (eol == 0 && info) {
                    std::lock_guard lock(core->nameLock);
                    core->device = info->description ? info->description : info->name;
                }
                // Wakes start(), which may be waiting for this answer, also when the lookup
                // failed.
                pa_threaded_mainloop_signal(core->loop, 0);
            },
            this);
    }

    void read() {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero bytes means the buffer is empty, and then pa_stream_drop() must not be called.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            if (data) {
                const float* samples = static_cast<const float*>(data);
                size_t frames = bytes / (sizeof(float) * channels);
                for (size_t i = 0; i < frames; ++i) {
                    // Samples are interleaved, so with 2 channels frame 3 is read from index 6. A
                    // fragment need not match a block: what is left over stays in `block` for the
                    // next one.
                    block.push_back(samples[i * channels]);
                    if (block.size() == blockFrames) emit();
                }
            } else {
                // A hole: silence of that length.
                for (size_t i = 0; i < bytes / (sizeof(float) * channels); ++i) {
                    block.push_back(0);
                    if (block.size() == blockFrames) emit();
                }
            }
            // Releases the peeked fragment. Without it the next peek would return the same data
            // and the loop would not end.
            pa_stream_drop(stream);
        }
    }

    void emit() {
        float db = bufferDb(std::span<const float>(block));
        // Clearing keeps the reserved capacity, so gathering the next block allocates nothing.
        block.clear();
        std::string name;
        {
            // The name is copied out so that the lock is free while onLevel runs; a callback that
            // calls device() would otherwise deadlock.
            std::lock_guard lock(nameLock);
            name = device;
        }
        if (onLevel) onLevel(db, name);
    }
};

PulseLevelCapture::PulseLevelCapture(std::unique_ptr<Core> core) : core_(std::move(core)) {}
// Defined here because destroying the unique_ptr needs the complete Core. It must not run from
// inside onLevel, which is on the thread that it joins.
PulseLevelCapture::~PulseLevelCapture() = default;

std::string PulseLevelCapture::device() const {
    std::lock_guard lock(core_->nameLock);
    return core_->device;
}

std::unique_ptr<PulseLevelCapture> PulseLevelCapture::start(OnLevel onLevel, std::string* why,
                                                            const std::string& source, const std::string& server,
                                                            Failure* failure) {
    // `fail` reads this when it runs, after errorOf() has set it while building the reason.
    // Failures with a fixed text stay `other`.
    Failure kind = Failure::other;
    auto fail = [why, failure, &kind](std::string reason) {
        if (why) *why = std::move(reason);
        if (failure) *failure = kind;
        return std::unique_ptr<PulseLevelCapture>();
    };
    auto errorOf = [&kind](pa_context* context) {
        const int error = pa_context_errno(context);
        kind = error == PA_ERR_ACCESS ? Failure::denied : error == PA_ERR_NOENTITY ? Failure::noInput : Failure::other;
        return std::string(pa_strerror(error));
    };
    auto core = std::make_unique<Core>();
    core->onLevel = std::move(onLevel);
    core->block.reserve(blockFrames);
    core->loop = pa_threaded_mainloop_new();
    if (!core->loop) return fail("no main loop");
    core->context = pa_context_new(pa_threaded_mainloop_get_api(core->loop), "Mirola level meter");
    if (!core->context) return fail("no context");
    // Only wakes the waiting thread, which reads the state itself. The 0 means that the loop
    // thread does not wait for it to respond.
    pa_context_set_state_callback(
        core->context, [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        core->loop);
    // Needs no lock, as the loop thread does not run yet. An empty server name becomes null, which
    // selects the library's default server.
    if (pa_context_connect(core->context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(errorOf(core->context));
    if (pa_threaded_mainloop_start(core->loop) < 0) return fail("main loop did not start");

    // From here on callbacks run only while pa_threaded_mainloop_wait() gives up the lock.
    pa_threaded_mainloop_lock(core->loop);
    // The caller is the main thread: a server that takes the connection but
    // never answers must not hold it for good.
    struct Alarm {
        pa_threaded_mainloop* loop;
        bool rang = false;
    } alarm{core->loop};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(core->loop);
    timeval deadline;
    pa_gettimeofday(&deadline);
    // 3.0 seconds become 3000000 microseconds. This one deadline covers the connection, the stream
    // and the name lookup together.
    pa_timeval_add(&deadline, pa_usec_t(startTimeout * 1e6));
    pa_time_event* alarmEvent = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
            auto* a = static_cast<Alarm*>(ud);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    auto unlockFail = [&](std::string reason) {
        // The event points at `alarm` on this stack frame, so it has to go before the lock is
        // released and the function returns.
        api->time_free(alarmEvent);
        pa_threaded_mainloop_unlock(core->loop);
        return fail(std::move(reason));
    };
    const std::string late = "the sound server did not answer in time";
    for (;;) {
        // Any callback may cause a wake-up, so the state is read again each time. Ready is tested
        // before the alarm, so an answer that arrives just at the deadline still counts.
        pa_context_state_t state = pa_context_get_state(core->context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return unlockFail(errorOf(core->context));
        if (alarm.rang) return unlockFail(late);
        pa_threaded_mainloop_wait(core->loop);
    }
    // Float samples at the server's rate; the channel count of a stereo
    // source is kept so the level is the first channel's, not a down-mix.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    core->channels = spec.channels;
    core->stream = pa_stream_new(core->context, "Mirola level meter", &spec, nullptr);
    if (!core->stream) return unlockFail(errorOf(core->context));
    Core* raw = core.get();
    pa_stream_set_state_callback(
        core->stream, [](pa_stream*, void* ud) { pa_threaded_mainloop_signal(static_cast<Core*>(ud)->loop, 0); }, raw);
    // Readings can start during the name lookup below, so onLevel may run before start() has
    // returned the capture.
    pa_stream_set_read_callback(core->stream, [](pa_stream*, size_t, void* ud) { static_cast<Core*>(ud)->read(); }, raw);
    pa_stream_set_moved_callback(
        core->stream,
        [](pa_stream*, void* ud) {
            if (pa_operation* op = static_cast<Core*>(ud)->lookUpDevice()) pa_operation_unref(op);
        },
        raw);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    // One block per fragment: 1024 frames of 2 four-byte samples are 8192 bytes.
    attr.fragsize = uint32_t(blockFrames * sizeof(float) * spec.channels);
    if (pa_stream_connect_record(core->stream, source.empty() ? nullptr : source.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0)
        return unlockFail(errorOf(core->context));
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(core->stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return unlockFail(errorOf(core->context));
        if (alarm.rang) return unlockFail(late);
        pa_threaded_mainloop_wait(core->loop);
    }
    // The first reading already names its source.
    if (pa_operation* op = core->lookUpDevice()) {
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !alarm.rang) pa_threaded_mainloop_wait(core->loop);
        // The deadline passed without an answer. That is no failure: the capture starts anyway,
        // and device() stays empty until the stream moves and a new lookup succeeds.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    api->time_free(alarmEvent);
    pa_threaded_mainloop_unlock(core->loop);
    return std::unique_ptr<PulseLevelCapture>(new PulseLevelCapture(std::move(core)));
}

}  // namespace mirola
