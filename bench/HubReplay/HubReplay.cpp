// What the microphone hub makes of a fixed stream of datagrams, as a digest:
// the hub on manual queues (HubRig) is fed the same datagrams at the same
// moments every run, from phones whose packets come early and late, go
// missing, repeat, stall and come back with their backlog at once, change
// session, are mixed and lined up, switched off and on and delayed by hand,
// and every block the recorder's tap gets (the mix, each phone's lane, the
// block's time) and the frames written into the sound ring are summed into
// one FNV-1a digest per scenario. Two builds that print the same digests
// produce the same sound to the sample (and the same ring statistics) for
// these inputs; a change to the hub's or the playout's mechanics that must
// not change what is heard is checked by running this before and after.
//
// Each scenario runs in every way the hub's ring clock can run, on the hub
// queue with datagrams stamped on arrival:
//   one      a beat every 10 ms, as while a recorder listens live;
//   rests    resting (ten beats a wake) as nothing records live;
//   bunched  resting, and the datagrams reach the hub only when it next runs
//            (as the socket's are taken at a wake), with their arrival stamps.
// The ways must give the same ring and counters as each other, and each way
// the same digests as in another build.
//
//   bench_hub_replay [--dump DIR]
//
// --dump writes each scenario's tap blocks as raw floats into DIR too.
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "Platform/Log/Log.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

struct Digest {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
    template <class T>
    void value(const T& v) {
        bytes(&v, sizeof v);
    }
};

// A deterministic stream of numbers in [0, 1).
struct Dice {
    uint64_t s;
    double next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return double(s >> 11) / double(uint64_t{1} << 53);
    }
};

// Loud or quiet, in stretches of 130 ms chosen by a hash of the stretch: the
// onsets of speech, which phones that hear the same room share.
double loudness(double t) {
    uint64_t x = uint64_t(std::floor(t / 0.13)) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    return (x & 3) == 0 ? 0.1 : 1.0;
}

// The room's own sound at a sample: noise that every phone in it hears.
double room(int64_t n) {
    uint64_t x = uint64_t(n) * 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return double(x >> 11) / double(uint64_t{1} << 53) - 0.5;
}

// What a phone sends: 480 samples of a tone (hz > 0) or of the room (hz 0)
// in loud and quiet stretches, with a little noise of its own, so no two
// blocks are alike and every resampled position shows. `first` is the
// phone's sample count, `behind` how many samples of the room it hears later
// than a phone at no distance.
std::vector<int16_t> samplesOf(double hz, uint64_t first, int64_t behind, Dice& noise) {
    std::vector<int16_t> out(480);
    for (size_t k = 0; k < out.size(); ++k) {
        const int64_t n = int64_t(first + k) - behind;
        const double t = double(n) / 48000.0;
        const double sound = hz > 0 ? 9000 * std::sin(2 * M_PI * hz * t) : 16000 * room(n);
        out[k] = int16_t(std::lrint(loudness(t) * sound + 600 * (noise.next() - 0.5)));
    }
    return out;
}

struct Sent {
    double at;  // ms from the start
    PairingToken token;
    uint32_t session;
    uint32_t seq;
    std::vector<int16_t> samples;
};

struct Scenario {
    std::string name;
    double seconds;
    std::vector<Sent> datagrams;
    // Controls at given ms: (ms, action on the hub).
    std::vector<std::pair<double, std::function<void(AudioBridge&)>>> controls;
};

// One phone's 10 ms datagrams from `fromMs` for `count` steps: each sent at
// its step plus a lateness the phone's network gives it (jitter), a stall
// (`stallFrom`..`stallTo` ms: held, then all sent at once), lost and
// repeated sequence numbers.
struct PhoneScript {
    PairingToken token;
    double hz = 440;
    uint32_t session = 7;
    double fromMs = 0;
    int count = 1000;
    double jitterMs = 4;
    double stallFrom = -1, stallTo = -1;
    std::vector<int> lost, repeated;
    uint32_t firstSeq = 0;
    uint64_t seed = 1;
    int64_t behind = 0;
};

void add(Scenario& s, const PhoneScript& p) {
    Dice dice{p.seed * 0x9E3779B97F4A7C15ull + 1};
    Dice noise{p.seed + 77};
    for (int i = 0; i < p.count; ++i) {
        double at = p.fromMs + 10.0 * i + p.jitterMs * dice.next();
        // Now and then a late one, as Wi-Fi does.
        if (dice.next() < 0.02) at += 25 * dice.next();
        if (at >= p.stallFrom && at < p.stallTo) at = p.stallTo + 0.01 * i;
        const uint32_t seq = p.firstSeq + uint32_t(i);
        auto samples = samplesOf(p.hz, uint64_t(p.fromMs * 48) + uint64_t(i) * 480, p.behind, noise);
        if (std::find(p.lost.begin(), p.lost.end(), i) != p.lost.end()) continue;
        s.datagrams.push_back({at, p.token, p.session, seq, samples});
        if (std::find(p.repeated.begin(), p.repeated.end(), i) != p.repeated.end())
            s.datagrams.push_back({at + 3, p.token, p.session, seq, samples});
    }
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> all;
    const PairingToken a = test::tokenOf(0xA1), b = test::tokenOf(0xB2);
    {
        Scenario s{"one phone, jitter", 20, {}, {}};
        add(s, {a, 440, 7, 0, 1900, 4, -1, -1, {}, {}, 0, 1});
        all.push_back(std::move(s));
    }
    {
        Scenario s{"one phone, losses, repeats, a new session", 20, {}, {}};
        add(s, {a, 523, 7, 0, 900, 6, -1, -1, {100, 101, 350, 600, 601, 602}, {200, 420}, 0, 2});
        add(s, {a, 523, 9, 9050, 1000, 6, -1, -1, {50}, {}, 0, 3});
        all.push_back(std::move(s));
    }
    {
        Scenario s{"one phone, a stall and its backlog at once", 20, {}, {}};
        add(s, {a, 1000, 7, 0, 1900, 3, 6000, 8500, {}, {}, 0, 4});
        all.push_back(std::move(s));
    }
    {
        Scenario s{"two phones, mixed and lined up", 25, {}, {}};
        add(s, {a, 0, 7, 0, 2400, 4, -1, -1, {}, {}, 0, 5});
        // The same room 40 ms later, and a stall.
        add(s, {b, 0, 3, 1200, 2200, 5, 15000, 16000, {700}, {}, 0, 6, 1920});
        all.push_back(std::move(s));
    }
    {
        Scenario s{"two phones, switched off and on, delayed by hand", 20, {}, {}};
        add(s, {a, 440, 7, 0, 1900, 4, -1, -1, {}, {}, 0, 7});
        add(s, {b, 330, 3, 500, 1800, 4, -1, -1, {}, {}, 0, 8});
        s.controls.push_back({4000, [](AudioBridge& hub) { hub.setMicOn("phone-b", false); }});
        s.controls.push_back({7000, [](AudioBridge& hub) { hub.setMicOn("phone-b", true); }});
        s.controls.push_back({9000, [](AudioBridge& hub) { hub.setManualDelay("phone-a", 40.0); }});
        s.controls.push_back({13000, [](AudioBridge& hub) { hub.setManualDelay("phone-a", std::nullopt); }});
        s.controls.push_back({15000, [](AudioBridge& hub) { hub.setMicOn("phone-a", false); }});
        all.push_back(std::move(s));
    }
    {
        Scenario s{"a phone that goes quiet and comes back", 20, {}, {}};
        add(s, {a, 880, 7, 0, 500, 4, -1, -1, {}, {}, 0, 9});
        add(s, {a, 880, 8, 10000, 900, 4, -1, -1, {}, {}, 0, 10});
        all.push_back(std::move(s));
    }
    return all;
}

struct Taken {
    std::mutex lock;
    Digest digest;
    uint64_t blocks = 0, samples = 0;
    std::vector<float> dump;
};

enum class Mode { one, rests, bunched };
const char* const modeNames[] = {"one", "rests", "bunched"};

int play(const Scenario& s, Mode mode, const fs::path& dumpDir, int index) {
    test::HubRig rig;
    if (mode == Mode::one) rig.hub->listenLive(true);
    auto taken = std::make_shared<Taken>();
    // A tap takes the sound as it is made: with it the hub never rests, so
    // the resting ways are judged by the ring and the counters alone.
    const bool tapped = mode == Mode::one;
    if (tapped) rig.hub->tapSlot()->setTap([taken](const std::vector<float>& mix, const LaneBlocks& lanes, double time,
                                                   double) {
        std::lock_guard g(taken->lock);
        Digest& d = taken->digest;
        d.value(time);
        d.value(uint64_t(mix.size()));
        d.bytes(mix.data(), mix.size() * sizeof(float));
        for (const auto& [id, block] : lanes) {
            d.bytes(id.data(), id.size());
            d.value(uint64_t(block.size()));
            d.bytes(block.data(), block.size() * sizeof(float));
        }
        ++taken->blocks;
        taken->samples += mix.size();
        taken->dump.insert(taken->dump.end(), mix.begin(), mix.end());
    });
    // The watchdog beats half a millisecond off the grid the datagrams and
    // the ring clock keep here, so none of its looks falls on a tick's very
    // instant (where the order of two things due at once would decide).
    rig.hubQueue->advance(0.0005);
    rig.start();
    rig.hubQueue->advance(0.0005);
    // The ring as its reader maps it.
    const fs::path ringFile = rig.dir / "ring.shm";
    void* mapped = nullptr;
    {
        FILE* f = std::fopen(ringFile.c_str(), "rb");
        if (f) {
            mapped = ::mmap(nullptr, MicRing::fileBytes, PROT_READ, MAP_SHARED, fileno(f), 0);
            std::fclose(f);
        }
    }
    if (mapped == MAP_FAILED || mapped == nullptr) {
        std::fprintf(stderr, "no ring to read\n");
        return 1;
    }
    const auto* ringBytes = static_cast<const uint8_t*>(mapped);
    uint32_t readTo = 0;
    std::vector<const Sent*> order;
    for (const Sent& d : s.datagrams) order.push_back(&d);
    std::stable_sort(order.begin(), order.end(), [](const Sent* x, const Sent* y) { return x->at < y->at; });
    size_t next = 0, control = 0;
    Digest ring;
    auto readRing = [&] {
        uint32_t writeIndex = 0;
        std::memcpy(&writeIndex, ringBytes + MicRing::writeIndexOffset, sizeof writeIndex);
        if (writeIndex - readTo > MicRing::capacity) readTo = writeIndex - MicRing::capacity;
        for (; readTo != writeIndex; ++readTo) ring.bytes(ringBytes + MicRing::slotOffset(readTo), 8);
    };
    // Datagrams that arrived and wait for the hub to run (bunched), with the
    // time they arrived.
    std::vector<std::pair<const Sent*, double>> held;
    auto deliver = [&](const Sent& d, double arrived) {
        MicSocket::Datagram g;
        g.data = AudioPacket::seal(test::body(d.session, d.seq, d.samples), d.token);
        g.ip = "192.168.1.20";
        g.port = 51000;
        g.sender = MicSocket::senderText("::ffff:" + g.ip, g.port);
        g.flow = d.token == test::tokenOf(0xA1) ? 1 : 2;
        g.arrival = arrived;
        rig.hubQueue->sync([&] { rig.hub->receive(std::move(g)); });
    };
    auto release = [&] {
        for (const auto& [d, arrived] : held) deliver(*d, arrived);
        held.clear();
    };
    const int steps = int(s.seconds * 1000);
    for (int ms = 0; ms < steps; ++ms) {
        while (next < order.size() && order[next]->at < ms + 1) {
            const Sent& d = *order[next++];
            // Only while the clock runs do wakes take the datagrams; else
            // the socket wakes the hub for each.
            if (mode == Mode::bunched && rig.hub->ringStats().running) {
                held.emplace_back(&d, rig.hubQueue->now());
            } else {
                release();
                deliver(d, rig.hubQueue->now());
            }
        }
        if (control < s.controls.size() && s.controls[control].first <= ms) release();
        while (control < s.controls.size() && s.controls[control].first <= ms) {
            s.controls[control++].second(*rig.hub);
            rig.hubQueue->runUntilIdle();
        }
        // Before the hub runs anything, it would have taken them from the socket.
        const auto due = rig.hubQueue->nextDeadline();
        if (due && *due <= rig.hubQueue->now() + 0.001 + 1e-9) release();
        rig.advance(0.001);
        // What a reader of the ring takes every 10 ms: the frames written since.
        if (ms % 10 == 9) readRing();
    }
    // The beats due by the end run, as a recorder coming would have them.
    release();
    rig.hub->listenLive(true);
    readRing();
    ::munmap(mapped, MicRing::fileBytes);
    const AudioBridge::RingStats st = rig.hub->ringStats();
    Digest stats;
    for (int64_t v : {st.stats.lends, st.stats.pauses, st.stats.pauseSamples, st.stats.cuts, st.stats.cutSamples,
                      st.stats.gapFills, st.stats.repeats, st.stats.droppedOwed, st.stats.resampledSamples,
                      st.stats.replacements, st.stats.drops, st.stats.steps, st.stats.stepSamples})
        stats.value(v);
    stats.value(st.delay);
    std::lock_guard g(taken->lock);
    char tap[80] = "-";
    if (tapped)
        std::snprintf(tap, sizeof tap, "%016llx (%llu blocks, %llu samples)", (unsigned long long)taken->digest.h,
                      (unsigned long long)taken->blocks, (unsigned long long)taken->samples);
    std::printf("%-50s %-8s ring %016llx  counters %016llx  tap %s\n", s.name.c_str(), modeNames[int(mode)],
                (unsigned long long)ring.h, (unsigned long long)stats.h, tap);
    if (!dumpDir.empty()) {
        std::ofstream out(dumpDir / ("scenario-" + std::to_string(index) + "-" + modeNames[int(mode)] + ".f32"),
                          std::ios::binary);
        out.write(reinterpret_cast<const char*>(taken->dump.data()), std::streamsize(taken->dump.size() * sizeof(float)));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("MIROLA_LOG_SYSLOG", "0", 1);
    fs::path dump;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool asked = a == "--help" || a == "-h";
        if (a == "--dump" && i + 1 < argc) {
            dump = argv[++i];
        } else {
            std::fprintf(asked ? stdout : stderr,
                         "usage: bench_hub_replay [--dump DIR]\n"
                         "Prints a digest of what the microphone hub makes of fixed streams of datagrams,\n"
                         "per scenario and way its ring clock runs; --dump writes each scenario's sound\n"
                         "into DIR as raw floats too.\n");
            return asked ? 0 : 2;
        }
    }
    if (!dump.empty()) fs::create_directories(dump);
    int index = 0;
    for (const Scenario& s : scenarios()) {
        for (Mode m : {Mode::one, Mode::rests, Mode::bunched}) play(s, m, dump, index);
        ++index;
    }
    return 0;
}
