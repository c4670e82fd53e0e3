#include "Sources/AppCore/SystemMic.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/FileWatch.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/PipeWire/PipeWireAudioSource.h"
#include "Platform/PluginHost/PluginHost.h"
#include "Platform/RealTime/RealTime.h"

namespace mirola {

namespace fs = std::filesystem;

// --- the feed: the plug-in's IO on a thread of its own while recorded

struct SystemMic::Feed {
    std::unique_ptr<plugin::PluginHost> host;
    plugin::AudioObjectID device = 0;
    plugin::AudioObjectID stream = 0;

    // While recorded. On PipeWire the graph's thread runs the plug-in's IO
    // (under `io`, which it only tries: a period that finds it taken runs
    // its cycles at the next); on PulseAudio the puller does.
    std::mutex io;
    std::unique_ptr<plugin::InputCapture> capture;
    std::thread puller;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    // PipeWire: the node and the buffer it takes from (alive as long as the node).
    std::unique_ptr<MicFeedBuffer> buffer;
    // PipeWire, the graph's thread's own: whether this process was stopped
    // and continued since the last period. The graph runs the plug-in's IO,
    // so a stall it skips is this process's own only then; else the sound
    // server asked for nothing meanwhile (it stood still).
    uint64_t continuedAtLastPeriod = 0;
    bool stoppedSinceLastPeriod = false;
    std::unique_ptr<PipeWireAudioSource> node;

    // PulseAudio: the module, its pipe (our end) and its folder.
    std::optional<uint32_t> module;
    int fifo = -1;
    fs::path folder;
    uint32_t sourceID = 0;
    bool madeDefault = false;  // the server made the source the default as it loaded it
    AudioSystem::ListenerToken listener = 0;
    std::atomic<uint64_t> pipeDrops{0};
    std::vector<int16_t> words;  // the puller's, for the pipe
    // PulseAudio: the puller's own stops (the whole app, or its thread, stood
    // still: a debugger, a paused virtual machine), seen on its own clock as
    // cycles far overdue when it runs again. Its catch-up then writes more
    // than the pipe holds at once: what the pipe refuses until catchUpUntil
    // is the stop's, not the server's.
    std::atomic<uint64_t> stops{0};
    std::atomic<uint64_t> stoppedNs{0};
    uint64_t catchUpUntil = 0;  // the puller's
    static constexpr uint64_t stopAfterNs = 200'000'000;  // twenty cycles overdue
    static constexpr uint64_t catchUpNs = 500'000'000;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            const uint64_t due = capture->nextWake();
            const uint64_t now = plugin::monotonicNanoseconds();
            if (due > now) {
                wake.wait_for(lock, std::chrono::nanoseconds(due - now));
                continue;
            }
            lock.unlock();
            const uint64_t at = plugin::monotonicNanoseconds();
            if (at - due >= stopAfterNs) {
                ++stops;
                stoppedNs += at - due;
                catchUpUntil = at + catchUpNs;
            }
            capture->runDue(at);
            lock.lock();
        }
    }

    // The plug-in's sound into the pipe, as 16-bit words (the phone's own
    // resolution). A full pipe (the server takes nothing) drops it.
    void toPipe(const float* samples, uint32_t frames, uint32_t channels) {
        const size_t n = size_t(frames) * channels;
        words.resize(n);
        for (size_t i = 0; i < n; ++i)
            words[i] = int16_t(std::lrint(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f)));
        const ssize_t wrote = ::write(fifo, words.data(), n * sizeof(int16_t));
        const bool short_ = wrote != ssize_t(n * sizeof(int16_t));
        if (short_ && plugin::monotonicNanoseconds() >= catchUpUntil) pipeDrops += frames;
    }

    // What the plug-in wrote after the server stopped taking it (the last
    // recorder left a moment before we heard so): the server would hand it
    // to the next recorder first, however long after.
    void drainPipe() {
        char scrap[4096];
        while (fifo >= 0 && ::read(fifo, scrap, sizeof scrap) > 0) {
        }
    }

    // The graph's real-time thread: the plug-in's cycles due by now, then
    // the period from the buffer.
    void render(float* out, uint32_t frames) {
        {
            std::unique_lock lock(io, std::try_to_lock);
            if (lock.owns_lock() && capture) {
                const uint64_t continued = clocks::timesContinued();
                stoppedSinceLastPeriod = continued != continuedAtLastPeriod;
                continuedAtLastPeriod = continued;
                capture->runDue(plugin::monotonicNanoseconds());
            }
        }
        buffer->pull(out, frames);
    }

    void stopIO() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (puller.joinable()) puller.join();
        std::lock_guard lock(io);
        if (capture && capture->running()) capture->stop();
        capture.reset();
        // Nothing of this recording may reach the next one: the graph asks
        // for periods before we hear of a new reader, and the server reads
        // the pipe as soon as one comes.
        if (buffer) buffer->reset();
        drainPipe();
    }
};

namespace {

bool procIsMirola(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const std::string comm = paths::readFile("/proc/" + std::to_string(pid) + "/comm", 64).value_or(std::string());
    return comm.rfind("mirola", 0) == 0;
}

// The value of "key=" as a whole word of the argument, up to a space or quote.
std::optional<std::string> argumentValue(const std::string& argument, std::string_view key) {
    size_t at = 0;
    while ((at = argument.find(key, at)) != std::string::npos) {
        const bool wordStart = at == 0 || argument[at - 1] == ' ' || argument[at - 1] == '\'' || argument[at - 1] == '"';
        const size_t value = at + key.size();
        if (wordStart && value < argument.size() && argument[value] == '=') {
            size_t end = argument.find_first_of(" '\"", value + 1);
            return argument.substr(value + 1, end == std::string::npos ? std::string::npos : end - value - 1);
        }
        at = value;
    }
    return std::nullopt;
}

}  // namespace

// --- SystemMic

std::string SystemMic::sourceArguments(int pid, const std::string& fifo) {
    return "source_name=" + std::string(sourceName) + " file=" + fifo +
           " format=s16le rate=48000 channels=2 source_properties='device.description=\"" + std::string(deviceName) +
           "\" " + std::string(ownerProperty) + "=" + std::to_string(pid) + "'";
}

std::vector<uint32_t> SystemMic::leftovers(const std::vector<AudioModule>& modules, int self,
                                           const std::function<bool(int)>& isLiveMirola) {
    std::vector<uint32_t> sources, sinks;
    for (const auto& m : modules) {
        const bool source = (m.name == "module-pipe-source" || m.name == "module-remap-source") &&
                            argumentValue(m.argument, "source_name") == sourceName;
        const bool sink = m.name == "module-null-sink" && argumentValue(m.argument, "sink_name") == feedSinkName;
        if (!source && !sink) continue;
        const auto owner = argumentValue(m.argument, ownerProperty);
        int pid = 0;
        if (owner && !owner->empty() && owner->size() < 10 &&
            std::all_of(owner->begin(), owner->end(), [](char c) { return c >= '0' && c <= '9'; }))
            pid = std::stoi(*owner);
        // Without an owner it is not one of ours.
        if (pid <= 0 || pid == self || (isLiveMirola && isLiveMirola(pid))) continue;
        (source ? sources : sinks).push_back(m.index);
    }
    sources.insert(sources.end(), sinks.begin(), sinks.end());
    return sources;
}

std::shared_ptr<SystemMic> SystemMic::create(Settings settings) {
    if (!settings.isLiveMirola) settings.isLiveMirola = procIsMirola;
    return std::make_shared<SystemMic>(Pass{}, std::move(settings));
}

SystemMic::SystemMic(Pass, Settings settings)
    : settings_(std::move(settings)), queue_(SerialQueue::create("mirola.mic.source")) {}

SystemMic::~SystemMic() { stop(); }

void SystemMic::start() {
    std::weak_ptr<SystemMic> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->pollTimer_ = self->queue_->makeTimer([weak] {
            if (auto s = weak.lock()) s->poll();
        });
        // The plug-in's record appearing or going, and the sound server
        // changing (one that could add no source may now).
        self->bundleWatch_ = FileWatch::create(self->queue_, self->settings_.pluginBundle / "Contents" / "Info.json",
                                               [weak] {
                                                   if (auto s = weak.lock()) s->poll();
                                               });
        self->pollTimer_->schedule(0, self->settings_.pollInterval);
        self->lossTimer_ = self->queue_->makeTimer([weak] {
            if (auto s = weak.lock()) s->lookAtLosses();
        });
    });
}

void SystemMic::stop() {
    queue_->sync([this] {
        stopped_ = true;
        if (pollTimer_) pollTimer_->cancel();
        pollTimer_.reset();
        if (lossTimer_) lossTimer_->cancel();
        lossTimer_.reset();
        bundleWatch_.reset();
        if (systemListener_ && system_) system_->removeListener(systemListener_);
        systemListener_ = 0;
        unpublish();
    });
}

uint64_t SystemMic::underruns() const {
    uint64_t n = 0;
    queue_->sync([&] {
        if (feed_ && feed_->buffer) n = feed_->buffer->underruns();
    });
    return n;
}

uint64_t SystemMic::dropped() const {
    uint64_t n = 0;
    queue_->sync([&] {
        if (feed_) n = (feed_->buffer ? feed_->buffer->dropped() : 0) + feed_->pipeDrops.load();
    });
    return n;
}

FeedLosses SystemMic::lossesNow() const {
    FeedLosses n = lossesGone_;
    if (!feed_) return n;
    if (feed_->buffer) {
        n.ranDry += feed_->buffer->underruns();
        n.dropped += feed_->buffer->dropped();
    }
    if (feed_->node) n.serverLate += feed_->node->latePeriods();
    n.serverMissed += feed_->pipeDrops.load();
    n.appStops += feed_->stops.load();
    n.appStoppedMs += feed_->stoppedNs.load() / 1'000'000;
    return n;
}

FeedLosses SystemMic::losses() const {
    FeedLosses n;
    queue_->sync([&] { n = lossesNow(); });
    return n;
}

void SystemMic::lookAtLosses() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    if (auto line = lossLog_.look(lossesNow(), double(ts.tv_sec) + double(ts.tv_nsec) / 1e9)) log::info(*line);
}

std::string SystemMic::serverKind() const {
    std::string out;
    queue_->sync([&] {
        if (published_) out = onPipeWire_ ? "pipewire" : "pulseaudio";
    });
    return out;
}

std::string SystemMic::deviceStatus() const {
    std::string out;
    queue_->sync([&] {
        if (!feed_ || !feed_->host || !published_) return;
        out = feed_->host->readString(feed_->device, plugin::PluginHost::address(plugin::fourCC("mrst"))).value_or("");
    });
    return out;
}

void SystemMic::note(const std::string& problem) {
    if (problem == lastProblem_) return;
    lastProblem_ = problem;
    if (!problem.empty()) log::error("Mirola Mic: " + problem);
}

void SystemMic::poll() {
    if (stopped_) return;
    if (!system_) {
        system_ = settings_.system ? settings_.system : AudioHAL::processSystem();
        // Any change may be the server coming, going or coming back.
        std::weak_ptr<SystemMic> weak = weak_from_this();
        systemListener_ = system_->addChangeListener([weak, queue = std::weak_ptr<SerialQueue>(queue_)] {
            auto q = queue.lock();
            if (!q) return;
            q->async([weak] {
                if (auto s = weak.lock()) s->poll();
            });
        });
    }
    const uint64_t connection = system_->connection();
    if (connection == 0) {
        if (connection_ != 0) serverLeft();
        if (!waitedForServer_) {
            waitedForServer_ = true;
            log::info("Mirola Mic: no sound server answers; \"" + std::string(deviceName) +
                      "\" is published once one does");
        }
        // A server that tells of its coming back says when; else the timer looks.
        restOrPoll(systemListener_ != 0 && system_->reportsChanges());
        return;
    }
    if (connection != connection_ && !serverCame(connection)) {
        restOrPoll(false);
        return;
    }
    std::error_code ec;
    const bool installed = fs::exists(settings_.pluginBundle / "Contents" / "Info.json", ec);
    if (published_ && !installed) {
        log::info("Mirola Mic: the plug-in was removed; the source goes");
        unpublish();
    } else if (!published_ && installed) {
        if (publish(*system_)) {
            note("");
            // Told before it is said, so whoever reads the line knows the
            // rules already look at it.
            if (settings_.onPublished) settings_.onPublished();
            // PulseAudio made a default it kept the default as it loaded
            // the source; PipeWire's session manager says later.
            if (!onPipeWire_ && settings_.onServerPick)
                settings_.onServerPick(feed_->madeDefault ? ServerPick::made : ServerPick::none);
            log::info("Mirola Mic: source \"" + std::string(sourceName) + "\" published" +
                      (publications_++ > 0 ? " again" : "") + " for every program on " +
                      (onPipeWire_ ? "PipeWire" : "PulseAudio"));
        }
    }
    // A failed publish is tried again on the timer.
    restOrPoll(bundleWatch_ != nullptr && installed == published_.load());
}

bool SystemMic::serverCame(uint64_t connection) {
    // PipeWire's PulseAudio server names PipeWire; its programs record from
    // PipeWire's graph, where our node goes. Any other is PulseAudio itself.
    const std::string name = system_->serverName();
    if (name.empty()) return false;
    const bool pipewire = name.find("PipeWire") != std::string::npos;
    // A node lives in PipeWire's graph, which its PulseAudio server coming
    // back leaves alone; a module goes with the server that had it.
    if (published_ && (!onPipeWire_ || !pipewire)) {
        log::info("Mirola Mic: the sound server is a new one (" + name + "); \"" + std::string(deviceName) +
                  "\" is published on it again");
        unpublish(Leaving::serverGone);
    }
    if (waitedForServer_) log::info("Mirola Mic: the sound server answers (" + name + ")");
    waitedForServer_ = false;
    onPipeWire_ = pipewire;
    connection_ = connection;
    note("");
    removeLeftovers(*system_);
    // Still published (PipeWire's node, published again by its own
    // connection when PipeWire restarted): the server is new all the same.
    if (published_ && settings_.onPublished) settings_.onPublished();
    return true;
}

void SystemMic::serverLeft() {
    connection_ = 0;
    // Its module went with it; our node stays in PipeWire's graph (and goes
    // and comes back with PipeWire itself).
    if (published_ && !onPipeWire_) {
        log::info("Mirola Mic: the sound server went away and took \"" + std::string(deviceName) +
                  "\" with it; it is published again once the server is back");
        unpublish(Leaving::serverGone);
    }
}

void SystemMic::restOrPoll(bool settled) {
    if (!pollTimer_ || settled == resting_) return;
    resting_ = settled;
    if (settled) {
        pollTimer_->park();
    } else {
        pollTimer_->schedule(settings_.pollInterval, settings_.pollInterval);
    }
}

void SystemMic::removeLeftovers(AudioSystem& system) {
    const auto modules = system.modules();
    if (!modules) return;
    for (uint32_t index : leftovers(*modules, int(::getpid()), settings_.isLiveMirola)) {
        if (system.unloadModule(index)) {
            log::info("Mirola Mic: removed module " + std::to_string(index) + " left by an earlier run");
        } else {
            log::error("Mirola Mic: could not remove module " + std::to_string(index) + " left by an earlier run");
        }
    }
}

bool SystemMic::publish(AudioSystem& system) {
    using namespace plugin;
    if (!feed_) feed_ = std::make_unique<Feed>();
    Feed& feed = *feed_;
    if (!feed.host) {
        LoadError error = LoadError::none;
        std::string detail;
        feed.host = PluginHost::loadBundle(settings_.pluginBundle.string(), nullptr, &error, &detail);
        if (!feed.host) {
            note("the plug-in at " + settings_.pluginBundle.string() + " did not load: " + describe(error) + " (" +
                 detail + ")");
            feed_.reset();
            return false;
        }
    }
    feed.device = feed.host->findDevice(deviceName);
    feed.stream = feed.device ? feed.host->inputStream(feed.device) : kAudioObjectUnknown;
    if (feed.device == kAudioObjectUnknown || feed.stream == kAudioObjectUnknown) {
        note("the plug-in offers no input device \"" + std::string(deviceName) + "\"");
        return false;
    }
    if (!(onPipeWire_ ? publishOnPipeWire() : publishOnPulse(system))) {
        unpublish();
        return false;
    }
    published_ = true;
    return true;
}

bool SystemMic::publishOnPipeWire() {
    Feed& feed = *feed_;
    // The plug-in's shape, known without starting its IO.
    const uint32_t channels = 2, rate = 48000;
    MicFeedBuffer::Tuning tuning;
    tuning.margin = settings_.cushionFrames;
    feed.buffer = std::make_unique<MicFeedBuffer>(channels, tuning);
    PipeWireAudioSource::Options options;
    options.name = std::string(sourceName);
    options.description = std::string(deviceName);
    options.channels = channels;
    options.rate = rate;
    // PipeWire's usual period: a shorter one gives every program on the
    // road less time each period, and a busy machine loses periods.
    options.periodFrames = 1024;
    options.remote = settings_.pipewireRemote;
    options.properties[std::string(ownerProperty)] = std::to_string(::getpid());
    std::weak_ptr<SystemMic> weak = weak_from_this();
    options.defaultInput = [weak, queue = std::weak_ptr<SerialQueue>(queue_)](const std::string& configured,
                                                                              ConfiguredBy by) {
        auto s = weak.lock();
        if (!s) return;
        // Told at once, on this thread, before the session manager's answer
        // to a choice can reach anybody's look at the default.
        if (s->settings_.onUserChoice) s->settings_.onUserChoice(by == ConfiguredBy::user ? configured : std::string());
        if (by == ConfiguredBy::forgotten) return;
        // Somebody chose a default input.
        if (by == ConfiguredBy::user) {
            if (s->settings_.onServerPick) s->settings_.onServerPick(ServerPick::none);
            return;
        }
        if (auto q = queue.lock()) {
            q->async([weak, configured] {
                if (auto s = weak.lock()) s->pipewireDefaultRead(configured);
            });
        }
    };
    std::string why;
    feed.node = PipeWireAudioSource::create(
        options,
        [weak, queue = std::weak_ptr<SerialQueue>(queue_)](bool reading) {
            if (auto q = queue.lock()) {
                q->async([weak, reading] {
                    if (auto s = weak.lock()) s->setRecorded(reading);
                });
            }
        },
        [&feed](float* out, uint32_t frames) { feed.render(out, frames); }, &why);
    if (!feed.node) {
        note("PipeWire refused the source: " + why);
        return false;
    }
    std::lock_guard lock(lookLock_);
    lookNode_ = feed.node.get();
    return true;
}

bool SystemMic::publishOnPulse(AudioSystem& system) {
    Feed& feed = *feed_;
    // The pipe lives in a folder only we can enter.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    const fs::path base = runtime && *runtime && fs::is_directory(runtime, ec) ? fs::path(runtime) : fs::path("/tmp");
    std::string folder = (base / "mirola-mic-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        note("no folder for the source's pipe in " + base.string() + ": " + std::strerror(errno));
        return false;
    }
    feed.folder = folder;
    const fs::path fifo = feed.folder / "feed";
    feed.module = system.loadModule("module-pipe-source", sourceArguments(int(::getpid()), fifo.string()));
    if (!feed.module) {
        note("the sound server refused the source");
        return false;
    }
    // Ours to write and, for sound a recorder left, to read; never blocking
    // the plug-in's IO.
    feed.fifo = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (feed.fifo < 0) {
        note("cannot open the source's pipe " + fifo.string() + ": " + std::strerror(errno));
        return false;
    }
    // The server reads all the pipe holds whenever it runs, so nothing
    // waits there for long; the pipe's size is how long a stalled server
    // may be late before sound is lost (about 170 ms), and the most it can
    // ever hold.
    ::fcntl(feed.fifo, F_SETPIPE_SZ, 32768);
    for (const auto& in : system.devices(AudioScope::input).value_or(std::vector<AudioInputDevice>{})) {
        if (in.uid == sourceName) feed.sourceID = in.id;
    }
    if (feed.sourceID == 0) {
        note("the source did not appear on the sound server");
        return false;
    }
    // Read before anybody else could have chosen it: a default it kept is
    // made the default as the module loads.
    feed.madeDefault = system.defaultDevice(AudioScope::input) == feed.sourceID;
    // The source's state tells when somebody records it.
    std::weak_ptr<SystemMic> weak = weak_from_this();
    feed.listener = system.addChangeListener([weak, queue = std::weak_ptr<SerialQueue>(queue_)] {
        if (auto q = queue.lock()) {
            q->async([weak] {
                if (auto s = weak.lock()) s->lookAtPulseSource();
            });
        }
    });
    lookAtPulseSource();
    return true;
}

bool SystemMic::catchUpWithServer() {
    std::lock_guard lock(lookLock_);
    // Bounded: a daemon that does not answer leaves the look as it was.
    return !lookNode_ || lookNode_->caughtUp(0.5);
}

void SystemMic::pipewireDefaultRead(const std::string& configured) {
    if (!published_ || !onPipeWire_) return;
    // WirePlumber makes a default it kept the default again once the node
    // appears, and without one picks a source of its own: until somebody
    // chooses (a write), whatever it makes the default is its own doing.
    if (configured == sourceName) {
        log::info("Mirola Mic: the sound server kept \"" + std::string(deviceName) +
                  "\" as its default from an earlier run; it is given back once the server makes it the default");
    }
    if (settings_.onServerPick) settings_.onServerPick(ServerPick::coming);
}

void SystemMic::lookAtPulseSource() {
    if (!feed_ || !feed_->module || !system_) return;
    if (const auto running = system_->isRunningSomewhere(feed_->sourceID)) setRecorded(*running);
}

void SystemMic::setRecorded(bool recorded) {
    using namespace plugin;
    if (!feed_ || stopped_ || recorded == feeding_.load()) return;
    Feed& feed = *feed_;
    if (!recorded) {
        feed.stopIO();
        feeding_ = false;
        // What the last moments lost is told now (if a minute allows).
        lookAtLosses();
        if (lossTimer_) lossTimer_->park();
        if (settings_.onRecording) settings_.onRecording(false);
        log::info("Mirola Mic: nobody records; the plug-in rests");
        return;
    }
    if (!feed.host || (onPipeWire_ ? !feed.node : feed.fifo < 0)) return;
    InputCapture::Sink sink;
    if (onPipeWire_) {
        sink = [buffer = feed.buffer.get()](const float* samples, uint32_t frames, uint32_t) {
            buffer->push(samples, frames);
        };
    } else {
        sink = [&feed](const float* samples, uint32_t frames, uint32_t channels) {
            feed.toPipe(samples, frames, channels);
        };
    }
    // The ring is written as it goes from before the plug-in reads it.
    if (settings_.onRecording) settings_.onRecording(true);
    {
        std::lock_guard lock(feed.io);
        if (feed.buffer) feed.buffer->reset();
        feed.capture = std::make_unique<InputCapture>(*feed.host, feed.device, feed.stream, settings_.bufferFrames,
                                                      monotonicNanoseconds, std::move(sink));
        if (onPipeWire_) {
            feed.continuedAtLastPeriod = clocks::timesContinued();
            feed.capture->setStallCause([&feed] {
                return std::string(feed.stoppedSinceLastPeriod
                                       ? "this process stood still"
                                       : "the sound server stood still: its graph asked for no sound meanwhile");
            });
        }
        if (OSStatus st = feed.capture->start(); st != kAudioHardwareNoError) {
            note("the plug-in's device did not start (" + std::to_string(st) + ")");
            feed.capture.reset();
            if (settings_.onRecording) settings_.onRecording(false);
            return;
        }
    }
    // PipeWire's graph runs the IO from here on; PulseAudio's pipe has no
    // clock of its own, so a thread of ours does.
    if (!onPipeWire_) {
        feed.stopping = false;
        feed.puller = std::thread([&feed] {
            // Real-time, as the sound server's own threads and PipeWire's
            // clients are: on a busy machine a late pull makes the plug-in
            // skip, which a call hears.
            realtime::raiseThisThread(realtime::soundPriority);
            feed.run();
        });
    }
    feeding_ = true;
    lookAtLosses();
    if (lossTimer_) lossTimer_->schedule(settings_.lossLookInterval, settings_.lossLookInterval);
    log::info("Mirola Mic: a program records; the plug-in runs");
}

void SystemMic::unpublish(Leaving how) {
    bool removed = true;
    if (feed_) {
        Feed& feed = *feed_;
        if (feed.listener && system_) system_->removeListener(feed.listener);
        feed.listener = 0;
        feed.stopIO();
        if (feeding_.exchange(false)) {
            if (settings_.onRecording) settings_.onRecording(false);
            lookAtLosses();
            if (lossTimer_) lossTimer_->park();
        }
        // Its counts stay counted.
        lossesGone_ = lossesNow();
        feed.pipeDrops = 0;
        feed.stops = 0;
        feed.stoppedNs = 0;
        {
            std::lock_guard lock(lookLock_);
            lookNode_ = nullptr;
        }
        feed.node.reset();
        feed.buffer.reset();
        // A server that went took the module with it; the same index on the
        // next one may be anybody's. One that did not answer keeps the source
        // (a dead one a program could pick) until our next start removes it.
        if (how == Leaving::remove && feed.module && system_ && !system_->unloadModule(*feed.module)) {
            removed = false;
            log::error("Mirola Mic: could not remove the source \"" + std::string(sourceName) + "\" (module " +
                       std::to_string(*feed.module) +
                       ": the sound server did not answer or refused); left behind, it is removed at the next start");
        }
        feed.module.reset();
        if (feed.fifo >= 0) ::close(feed.fifo);
        feed.fifo = -1;
        feed.sourceID = 0;
        feed.madeDefault = false;
        if (!feed.folder.empty()) {
            std::error_code ec;
            fs::remove_all(feed.folder, ec);
        }
        feed.folder.clear();
    }
    // Off PipeWire, no choice of a user's is told apart any longer.
    if (onPipeWire_ && settings_.onUserChoice) settings_.onUserChoice(std::nullopt);
    if (published_.exchange(false) && how == Leaving::remove && removed) log::info("Mirola Mic: source removed");
}

}  // namespace mirola
