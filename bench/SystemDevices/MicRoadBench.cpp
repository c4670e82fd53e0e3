// "Mirola Mic" as a call app hears it, on each sound server (a private
// PulseAudio daemon; a private PipeWire with its PulseAudio server):
// - delay: a phone sends silence, then its 1 kHz tone, a few times; from
//   the datagram that starts the tone to the moment a recorder of "Mirola
//   Mic" (20 ms reads) gets its first sample;
// - gaps: the phone's tone recorded for a stretch while every core is busy
//   with spinning processes; runs of silence (three or more zero samples,
//   which a 1 kHz tone never has) and discontinuities (a sample more than a
//   few steps off the tone's own course) are counted.
// The hub is the app's own, with its own threads and clocks, and the phone
// sends as a phone does: a datagram every 10 ms on its own clock, from a
// real-time thread where allowed (a phone is not slowed by this computer's
// load).
//   bench_mic_road [seconds under load, default 60] [pulseaudio|pipewire|both]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "Sources/AppCore/SystemMic.h"
#include "bench/Support/Usage.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/Platform/AudioHAL/PrivatePulse.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/ServerEnvironment.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 48000;
constexpr double kLevel = 16384;  // half of full scale
constexpr int kStarts = 6;        // tone starts for the delay

int16_t toneSample(uint64_t n) { return int16_t(std::lrint(kLevel * std::sin(2 * M_PI * 1000.0 * double(n) / kRate))); }

// A recorder of the source, as a call app: the left channel and when each
// 20 ms read came back.
struct Recording {
    std::mutex mutex;
    std::vector<int16_t> left;
    std::vector<std::pair<size_t, Clock::time_point>> reads;  // end index, arrival
    std::atomic<bool> stop{false};
    std::string error;
};

void record(const std::string& server, Recording* out) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = 960 * 4;
    int error = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "bench_mic_road", PA_STREAM_RECORD,
                                 std::string(SystemMic::sourceName).c_str(), "Mirola Mic", &spec, nullptr, &attr, &error);
    if (!s) {
        out->error = pa_strerror(error);
        return;
    }
    std::vector<int16_t> chunk(960 * 2);
    while (!out->stop) {
        if (pa_simple_read(s, chunk.data(), chunk.size() * 2, &error) < 0) {
            out->error = pa_strerror(error);
            break;
        }
        const auto now = Clock::now();
        std::lock_guard lock(out->mutex);
        for (size_t i = 0; i < chunk.size(); i += 2) out->left.push_back(chunk[i]);
        out->reads.emplace_back(out->left.size(), now);
    }
    pa_simple_free(s);
}

// When the sample at index reached the recorder.
Clock::time_point arrivalOf(const Recording& r, size_t index) {
    for (const auto& [end, at] : r.reads) {
        if (end > index) return at;
    }
    return r.reads.empty() ? Clock::time_point{} : r.reads.back().second;
}

struct Faults {
    int silences = 0;
    int jumps = 0;
};

// Runs of three or more zeros and samples off the tone's course, each run
// of faults counted once.
Faults faultsIn(const std::vector<int16_t>& x, size_t from, size_t to) {
    Faults f;
    const double c = 2 * std::cos(2 * M_PI * 1000.0 / kRate);
    size_t zeros = 0;
    size_t lastFault = 0;
    for (size_t i = std::max<size_t>(from, 2); i < to; ++i) {
        zeros = x[i] == 0 ? zeros + 1 : 0;
        if (zeros == 3) {
            ++f.silences;
            lastFault = i;
        }
        const double predicted = c * x[i - 1] - x[i - 2];
        if (std::abs(predicted - x[i]) > 8 && i > lastFault + 48) {
            if (zeros < 3) ++f.jumps;
            lastFault = i;
        }
    }
    return f;
}

struct Burners {
    std::vector<pid_t> pids;
    // Spawned, not forked: a fork copies this process's page tables with its
    // memory map locked and leaves every page copy-on-write, so the hub's
    // real-time threads, running beside it, stall on their own memory (up to
    // the whole 190 ms of eight forks) as the app's never do.
    explicit Burners(int n) {
        char sh[] = "/bin/sh", c[] = "-c", loop[] = "while :; do :; done";
        char* argv[] = {sh, c, loop, nullptr};
        for (int i = 0; i < n; ++i) {
            pid_t p = 0;
            if (::posix_spawn(&p, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids.push_back(p);
        }
    }
    ~Burners() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
};

void run(const std::string& which, double seconds) {
    std::printf("== %s\n", which.c_str());
    // In memory, as the app's runtime folder (the desktop's
    // XDG_RUNTIME_DIR) is: a sound ring in a file of a busy disk makes its
    // writer wait on the disk's journal, which the app does not meet.
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/mirola-microad-XXXXXX" : "/tmp/mirola-microad-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl.data());
    ::setenv("MIROLA_HOME", home.c_str(), 1);
    std::unique_ptr<testing::PrivatePulse> pulse;
    std::unique_ptr<test::PrivatePipeWire> pipewire;
    std::shared_ptr<PulseAudioSystem> system;
    std::string server;
    if (which == "pulseaudio") {
        pulse = std::make_unique<testing::PrivatePulse>();
        system = pulse->connect();
        server = pulse->server();
    } else {
        pipewire = std::make_unique<test::PrivatePipeWire>();
        if (pipewire->ready() && pipewire->startPulse()) {
            server = pipewire->pulseServer();
            test::useServerEnvironment(pipewire->environment());
            std::string why;
            test::waitFor([&] { return (system = PulseAudioSystem::connect(2.0, &why, server)) != nullptr; }, 30);
        }
    }
    if (!system) {
        std::printf("  the server cannot start here; skipped\n");
        return;
    }
    const fs::path bundle = home / "MirolaMic.driver";
    fs::copy(MIROLA_MIC_BUNDLE_PATH, bundle, fs::copy_options::recursive);
    SystemMic::Settings s;
    s.pluginBundle = bundle;
    s.system = system;
    s.pollInterval = 0.1;
    s.isLiveMirola = [](int) { return false; };
    auto mic = SystemMic::create(std::move(s));
    mic->start();
    auto listed = [&] {
        for (const auto& d : system->devices(AudioScope::input).value_or(std::vector<AudioInputDevice>{}))
            if (d.uid == SystemMic::sourceName) return true;
        return false;
    };
    if (!test::waitFor([&] { return mic->published() && listed(); }, 20)) {
        std::printf("  \"Mirola Mic\" not published; skipped\n");
        return;
    }

    test::HubRig rig(nullptr, {}, MicRing::path(), std::nullopt, test::HubRig::appQueues);
    rig.start(0);
    // A recorder hears the source from start to end: every beat as it falls due.
    rig.hub->listenLive(true);
    if (!test::waitFor([&] { return rig.hub->boundPort() != 0; }, 20)) {
        std::printf("  the hub did not listen; skipped\n");
        return;
    }
    Recording recording;
    std::thread recorder(record, server, &recording);

    // The phone's plan, step by step (10 ms): settle, then silence and tone
    // by turns for the delay, then the tone alone for the load.
    const int settle = 150, period = 100, toneFrom = 60;
    const int delaySteps = kStarts * period, loadSteps = int(seconds * 100);
    const int steps = settle + delaySteps + loadSteps + 100;
    std::vector<Clock::time_point> toneStarts;  // the phone's thread until it is done
    uint64_t toneAt = 0;
    test::PacedMicPhone phone(rig.hub->boundPort(), steps, [&](int step) {
        bool tone = false;
        if (step >= settle && step < settle + delaySteps) {
            const int in = (step - settle) % period;
            tone = in >= toneFrom;
            if (in == toneFrom) toneStarts.push_back(Clock::now());
        } else if (step >= settle + delaySteps) {
            tone = true;
        }
        std::vector<int16_t> samples(480, 0);
        if (tone) {
            for (auto& v : samples) v = toneSample(toneAt++);
        }
        return samples;
    });
    auto stepNow = [&] { return phone.sent(); };
    // The load, while the tone alone plays.
    size_t loadFrom = 0;
    double tickLateMost = 0, queueLateMost = 0;
    {
        while (stepNow() < settle + delaySteps + 50) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard lock(recording.mutex);
            loadFrom = recording.left.size();
        }
        const int cores = int(std::thread::hardware_concurrency());
        Burners burners(cores);
        std::printf("  %d spinning processes for %.0f s\n", cores, seconds);
        std::fflush(stdout);
        // The hub keeps its lateness for 10-20 s: read each second, the
        // most of the whole stretch is kept.
        while (stepNow() < settle + delaySteps + 50 + loadSteps - 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const auto now = rig.hub->ringStats();
            tickLateMost = std::max(tickLateMost, now.tickLateMaxMs);
            queueLateMost = std::max(queueLateMost, now.queueLateMaxMs);
        }
    }
    phone.wait();
    if (!phone.realTime()) std::printf("  (the phone's clock runs without real-time priority)\n");
    // The hub's lateness below is only the hub's where a bare thread at the
    // same priority, in the same run, woke on time.
    std::printf("  phone: its real-time clock thread woke late by at most %.0f ms\n", phone.lateMostMs());
    recording.stop = true;
    recorder.join();
    if (!recording.error.empty()) std::printf("  recorder: %s\n", recording.error.c_str());

    // Delay: each silence-to-tone turn in what was heard, in order.
    std::vector<double> delays;
    {
        const auto& x = recording.left;
        size_t zeros = 0, next = 0;
        for (size_t i = 0; i < x.size() && next < toneStarts.size() && i < loadFrom; ++i) {
            if (x[i] == 0) {
                ++zeros;
                continue;
            }
            if (zeros >= 2400) {
                delays.push_back(std::chrono::duration<double, std::milli>(arrivalOf(recording, i) - toneStarts[next]).count());
                ++next;
            }
            zeros = 0;
        }
    }
    std::sort(delays.begin(), delays.end());
    std::printf("  datagram -> recorder: %zu tone starts heard of %d", delays.size(), kStarts);
    if (!delays.empty())
        std::printf("; median %.0f ms, least %.0f ms, most %.0f ms", delays[delays.size() / 2], delays.front(),
                    delays.back());
    std::printf("\n");
    // Gaps: the loaded stretch, past its first second, before its last.
    const size_t to = recording.left.size() > 48000 ? recording.left.size() - 48000 : 0;
    const size_t from = loadFrom + 48000;
    if (to > from) {
        const Faults f = faultsIn(recording.left, from, to);
        const double heard = double(to - from) / kRate;
        std::printf("  under load: %.1f s of tone heard; %d silence runs, %d discontinuities (%.1f per 60 s)\n", heard,
                    f.silences, f.jumps, 60.0 * double(f.silences + f.jumps) / heard);
    } else {
        std::printf("  under load: too little heard\n");
    }
    // Where a fault came from: the plug-in's own counters, the feed's
    // under-runs and what it dropped (a stalled graph's backlog trimmed, a
    // full pipe).
    const auto hub = rig.hub->ringStats();
    std::printf("  hub: ring clock late by at most %.0f ms, its datagram queue by %.0f ms, %lld holds, %lld cuts, "
                "%lld frames skipped for late ticks\n",
                std::max(tickLateMost, hub.tickLateMaxMs), std::max(queueLateMost, hub.queueLateMaxMs),
                static_cast<long long>(hub.stats.pauses),
                static_cast<long long>(hub.stats.cuts), static_cast<long long>(hub.stats.droppedOwed));
    const FeedLosses lost = mic->losses();
    std::printf("  plug-in: %s\n  feed: %llu under-runs, %llu frames dropped\n", mic->deviceStatus().c_str(),
                static_cast<unsigned long long>(lost.ranDry), static_cast<unsigned long long>(lost.dropped));
    // After the feed: the server's own time.
    std::printf("  server: %llu periods asked a period or more late, %llu frames not taken in time\n",
                static_cast<unsigned long long>(lost.serverLate), static_cast<unsigned long long>(lost.serverMissed));
    std::fflush(stdout);
    mic->stop();
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("MIROLA_HOME");
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_mic_road", "[SECONDS [pulseaudio|pipewire|both]]",
                             "\"Mirola Mic\" as a recorder hears it on a private sound server of each kind (both by\n"
                             "default), fed by the app's own hub from a phone on its own clock: the delay from the\n"
                             "phone's datagram, and the gaps over SECONDS (60) while every core is busy.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 60.0);
    const std::string which = argc > 2 ? argv[2] : "both";
    if (argc > 3 || !given || (which != "pulseaudio" && which != "pipewire" && which != "both")) return usage.refuse();
    const double seconds = *given;
    for (const char* server : {"pulseaudio", "pipewire"}) {
        if (which == "both" || which == server) run(server, seconds);
    }
    return 0;
}
