#include "Sources/AppCore/SystemMic.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>

#include "Platform/Dispatch/FileWatch.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/PluginHost/PluginHost.h"

namespace mirola {

namespace fs = std::filesystem;

// --- MicFeedBuffer

MicFeedBuffer::MicFeedBuffer(uint32_t channels, uint32_t cushionFrames)
    : channels_(std::max<uint32_t>(channels, 1)),
      cushion_(size_t(cushionFrames) * channels_),
      backlog_(std::max<size_t>(cushion_, size_t(channels_) * 24000)),
      ring_(cushion_ + backlog_ + size_t(channels_) * 8192) {}

void MicFeedBuffer::push(const float* interleaved, uint32_t frames) {
    std::lock_guard lock(mutex_);
    const size_t samples = size_t(frames) * channels_;
    for (size_t i = 0; i < samples; ++i) {
        if (size_ == ring_.size()) {
            head_ = (head_ + channels_) % ring_.size();
            size_ -= channels_;
            ++dropped_;
        }
        ring_[(head_ + size_) % ring_.size()] = interleaved[i];
        ++size_;
    }
    // A player that stopped pulling must not leave the sound seconds late
    // when it comes back: keep the cushion, drop the rest.
    if (size_ > cushion_ + backlog_ && cushion_ > 0) {
        const size_t drop = size_ - cushion_;
        head_ = (head_ + drop) % ring_.size();
        size_ -= drop;
        dropped_ += drop / channels_;
    }
}

void MicFeedBuffer::pull(float* interleaved, size_t frames) {
    std::lock_guard lock(mutex_);
    const size_t samples = frames * channels_;
    if (!primed_ && size_ >= cushion_ && size_ > 0) primed_ = true;
    size_t take = primed_ ? std::min(samples, size_) : 0;
    for (size_t i = 0; i < take; ++i) interleaved[i] = ring_[(head_ + i) % ring_.size()];
    head_ = (head_ + take) % ring_.size();
    size_ -= take;
    std::fill(interleaved + take, interleaved + samples, 0.0f);
    if (primed_ && take < samples) {
        primed_ = false;
        ++underruns_;
    }
}

uint64_t MicFeedBuffer::underruns() const {
    std::lock_guard lock(mutex_);
    return underruns_;
}

uint64_t MicFeedBuffer::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// --- the feed: plug-in pulls on their own thread, played into the feed sink

struct SystemMic::Feed {
    std::unique_ptr<plugin::PluginHost> host;
    std::unique_ptr<plugin::InputCapture> capture;
    std::unique_ptr<MicFeedBuffer> buffer;
    std::unique_ptr<AudioOutputStream> output;
    std::thread puller;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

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
            capture->runDue(plugin::monotonicNanoseconds());
            lock.lock();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (puller.joinable()) puller.join();
        if (output) output->stop();
        output.reset();
        if (capture && capture->running()) capture->stop();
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

std::string SystemMic::feedArguments(int pid) {
    return "sink_name=" + std::string(feedSinkName) + " sink_properties='device.description=\"" +
           std::string(feedDescription) + "\" " + std::string(ownerProperty) + "=" + std::to_string(pid) +
           "' rate=48000 channels=2";
}

std::string SystemMic::sourceArguments(int pid) {
    return "source_name=" + std::string(sourceName) + " master=" + std::string(feedSinkName) +
           ".monitor source_properties='device.description=\"" + std::string(deviceName) + "\" " +
           std::string(ownerProperty) + "=" + std::to_string(pid) + "'";
}

std::vector<uint32_t> SystemMic::leftovers(const std::vector<AudioModule>& modules, int self,
                                           const std::function<bool(int)>& isLiveMirola) {
    std::vector<uint32_t> sources, sinks;
    for (const auto& m : modules) {
        const bool source = m.name == "module-remap-source" && argumentValue(m.argument, "source_name") == sourceName;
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
    });
}

void SystemMic::stop() {
    queue_->sync([this] {
        stopped_ = true;
        if (pollTimer_) pollTimer_->cancel();
        pollTimer_.reset();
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

uint64_t SystemMic::serverUnderflows() const {
    uint64_t n = 0;
    queue_->sync([&] {
        if (feed_ && feed_->output) n = feed_->output->underflows();
    });
    return n;
}

std::string SystemMic::deviceStatus() const {
    std::string out;
    queue_->sync([&] {
        if (!feed_ || !feed_->host || !published_) return;
        const auto device = feed_->host->findDevice(deviceName);
        out = feed_->host->readString(device, plugin::PluginHost::address(plugin::fourCC("mrst"))).value_or("");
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
        std::weak_ptr<SystemMic> weak = weak_from_this();
        systemListener_ = system_->addChangeListener([weak, queue = std::weak_ptr<SerialQueue>(queue_)] {
            auto q = queue.lock();
            if (!q) return;
            q->async([weak] {
                auto s = weak.lock();
                if (s && !s->cleaned_) s->poll();
            });
        });
    }
    if (!cleaned_) {
        if (!system_->modules()) {
            note("the sound server (" + system_->backendName() +
                 ") cannot add a source; only Mirola's own recorder hears the microphone");
            // A server that tells of its changes says when it may; one that
            // went away is looked at again on the timer.
            restOrPoll(systemListener_ != 0 && system_->reportsChanges());
            return;
        }
        removeLeftovers(*system_);
        cleaned_ = true;
        system_->removeListener(systemListener_);
        systemListener_ = 0;
    }
    std::error_code ec;
    const bool installed = fs::exists(settings_.pluginBundle / "Contents" / "Info.json", ec);
    if (published_ && !installed) {
        log::info("Mirola Mic: the plug-in was removed; the source goes");
        unpublish();
    } else if (!published_ && installed) {
        if (publish(*system_)) {
            note("");
            log::info("Mirola Mic: source \"" + std::string(sourceName) + "\" published for every program");
        }
    }
    // A failed publish is tried again on the timer.
    restOrPoll(bundleWatch_ != nullptr && installed == published_.load());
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
    const AudioObjectID device = feed.host->findDevice(deviceName);
    const AudioObjectID stream = device ? feed.host->inputStream(device) : kAudioObjectUnknown;
    if (device == kAudioObjectUnknown || stream == kAudioObjectUnknown) {
        note("the plug-in offers no input device \"" + std::string(deviceName) + "\"");
        return false;
    }

    const int pid = int(::getpid());
    const auto sink = system.loadModule("module-null-sink", feedArguments(pid));
    if (!sink) {
        note("the sound server refused the feed sink");
        return false;
    }
    modules_.push_back(*sink);
    const auto source = system.loadModule("module-remap-source", sourceArguments(pid));
    if (!source) {
        note("the sound server refused the source");
        unpublish();
        return false;
    }
    modules_.push_back(*source);

    std::optional<uint32_t> sinkID;
    for (const auto& out : system.devices(AudioScope::output).value_or(std::vector<AudioInputDevice>{})) {
        if (out.uid == feedSinkName) sinkID = out.id;
    }
    feed.stopping = false;
    feed.capture = std::make_unique<InputCapture>(
        *feed.host, device, stream, settings_.bufferFrames, monotonicNanoseconds,
        [buffer = &feed.buffer](const float* samples, uint32_t frames, uint32_t) { (*buffer)->push(samples, frames); });
    feed.buffer = std::make_unique<MicFeedBuffer>(feed.capture->channels(), settings_.cushionFrames);
    AudioOutputRequest request;
    request.device = sinkID.value_or(0);
    request.channels = int(feed.capture->channels());
    request.sampleRate = feed.capture->sampleRate();
    request.latency = settings_.serverLatency;
    request.render = [buffer = feed.buffer.get()](float* out, size_t frames, int) { buffer->pull(out, frames); };
    AudioOutputStart started = system.startOutput(std::move(request));
    if (!started.stream) {
        note("cannot play into the feed sink: " + started.error);
        unpublish();
        return false;
    }
    feed.output = std::move(started.stream);
    if (OSStatus st = feed.capture->start(); st != kAudioHardwareNoError) {
        note("the plug-in's device did not start (" + std::to_string(st) + ")");
        unpublish();
        return false;
    }
    feed.puller = std::thread([&feed] { feed.run(); });
    published_ = true;
    return true;
}

void SystemMic::unpublish() {
    if (feed_) {
        feed_->stop();
        feed_->capture.reset();
    }
    if (system_) {
        // The source first: it reads the sink's monitor.
        for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
            if (!system_->unloadModule(*it)) log::error("Mirola Mic: could not remove module " + std::to_string(*it));
        }
    }
    modules_.clear();
    if (published_.exchange(false)) log::info("Mirola Mic: source removed");
}

}  // namespace mirola
