// The ring reader of MirolaMic: on the ring queue it attaches to the sound
// ring file and copies newly written frames into the in-memory mirror every
// 10 ms; on the IO thread the read rule fills buffers from the mirror at a
// fixed lag behind the newest mirrored frame, lock-free.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MicPlugin/MicPluginState.h"
#include "Platform/PluginHost/PlugInSystem.h"

namespace mirola::mic {

// Two sides meet in gIO: the ring queue fills the mirror and then publishes gIO.state, and the IO
// thread loads that word before it touches the mirror. setupOnce must come first, since it sets
// gSystem and gQueue; startOnQueue then attaches, baselines and starts the timer, whose ticks run
// copyStep, and stopOnQueue undoes this with the last client. Positions are 32-bit frame counts
// that wrap, so they are compared by their difference. readInput hands the published end and the
// shared cursor word to decide, which touches no globals, and installs the answer by
// compare-and-swap.
IOBlock gIO;
std::atomic<uint32_t> gAttached{0};
std::atomic<uint32_t> gAttachTries{0};
// Holds an errno or a kAttach code. A failed try to replace the ring also writes here, while
// gAttached stays 1 for the file still in use.
std::atomic<int32_t> gAttachError{0};
std::atomic<uint32_t> gWritable{0};
std::atomic<int32_t> gMlockError{0};
std::atomic<int32_t> gIOClientsPublic{0};
const PlugInSystem* gSystem = nullptr;
void* gQueue = nullptr;

namespace {

constexpr uint64_t kValid = 1ull << 63;
constexpr uint32_t kCapacity = MicRing::capacity;
constexpr uint64_t kTickNs = 10'000'000;
constexpr uint64_t kLeewayNs = 1'000'000;
constexpr uint32_t kBounceFrames = 4096;
constexpr int32_t kMaxCopy = 48000;
// Counted in 10 ms ticks: 100 is one second, and 1000 is ten seconds, used after three permission
// refusals in a row.
constexpr int32_t kRetryTicks = 100;
constexpr int32_t kRefusedRetryTicks = 1000;

std::once_flag gSetupOnce;

// Reader state: touched only on the ring queue.
int gFd = -1;
bool gFdWritable = false;
dev_t gRingDev = 0;
ino_t gRingIno = 0;
bool gBaselined = false;
uint32_t gEpoch = 0;
uint32_t gCopied = 0;
// The write index as the previous tick read it, which becomes the copy limit of the next tick.
uint32_t gSeenW = 0;
bool gReadIndexKnown = false;
uint32_t gReadIndexWritten = 0;
unsigned char gBounce[kBounceFrames * MicRing::frameBytes];
int32_t gTicks = 0;
int32_t gNextAttachTick = 0;
int32_t gNextPathCheckTick = 0;
uint32_t gRefusals = 0;
int32_t gIOClients = 0;
void* gTimer = nullptr;

// Validity, epoch and end share one word, so the IO thread cannot pair the end of one baseline
// with the epoch of another. makeState(3, 500, true) sets bit 63, puts 3 into bits 32 to 62 and
// 500 into the low half.
uint64_t makeState(uint32_t epoch, uint32_t end, bool valid) {
    return (valid ? kValid : 0) | (uint64_t(epoch & 0x7FFFFFFFu) << 32) | end;
}

void storeInvalid() { gIO.state.store(makeState(gEpoch, 0, false), std::memory_order_release); }

uint32_t le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool due(int32_t tick) { return int32_t(uint32_t(gTicks) - uint32_t(tick)) >= 0; }

// Counts permission refusals in a row; any other error, 0 included, ends the streak.
void noteRefusal(int error) {
    if (error == EPERM || error == EACCES) {
        ++gRefusals;
    } else {
        gRefusals = 0;
    }
}

void scheduleAttach() { gNextAttachTick = gTicks + (gRefusals >= 3 ? kRefusedRetryTicks : kRetryTicks); }

bool headerGood(const unsigned char* h) {
    return le32(h + MicRing::magicOffset) == MicRing::magic && le32(h + MicRing::versionOffset) == MicRing::version &&
           le32(h + MicRing::capacityOffset) == MicRing::capacity;
}

// Opens and checks the file at the ring path, and touches the current descriptor only once the new
// one has passed everything. A failed try therefore leaves a ring that is already attached in use.
bool attachTry() {
    gAttachTries.fetch_add(1, std::memory_order_relaxed);
    std::string path = MicRing::path().string();
    // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
    // waiting if a FIFO lies there; the regular-file check below then rejects it.
    const int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    bool writable = true;
    int fd = path.empty() ? (errno = ENOENT, -1) : ::open(path.c_str(), O_RDWR | flags);
    // Without write permission the ring can still be read; writeReadIndex then does nothing.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        int error = errno;
        gAttachError.store(error, std::memory_order_relaxed);
        noteRefusal(error);
        return false;
    }
    int code = 0;
    int refusalErrno = 0;
    struct stat st {};
    unsigned char header[MicRing::headerBytes];
    if (fstat(fd, &st) != 0) {
        code = refusalErrno = errno;
    } else if (!S_ISREG(st.st_mode)) {
        code = kAttachNotRegular;
    } else if (st.st_uid != getuid()) {
        code = kAttachNotOurs;
    } else if (st.st_size != off_t(MicRing::fileBytes)) {
        code = kAttachWrongSize;
    } else if (pread(fd, header, sizeof header, 0) != ssize_t(sizeof header)) {
        code = kAttachShortRead;
    } else if (!headerGood(header)) {
        code = kAttachBadHeader;
    }
    if (code != 0) {
        ::close(fd);
        gAttachError.store(code, std::memory_order_relaxed);
        noteRefusal(refusalErrno);
        return false;
    }
    if (gFd >= 0) ::close(gFd);
    gFd = fd;
    gFdWritable = writable;
    gWritable.store(writable ? 1 : 0, std::memory_order_relaxed);
    gRingDev = st.st_dev;
    gRingIno = st.st_ino;
    // Positions of the old file mean nothing in the new one, so the next copyStep must take a
    // fresh baseline before it copies.
    gBaselined = false;
    gReadIndexKnown = false;
    gRefusals = 0;
    gAttachError.store(0, std::memory_order_relaxed);
    gAttached.store(1, std::memory_order_relaxed);
    return true;
}

void detach(int code) {
    if (gFd >= 0) ::close(gFd);
    gFd = -1;
    gBaselined = false;
    gReadIndexKnown = false;
    storeInvalid();
    gAttached.store(0, std::memory_order_relaxed);
    gAttachError.store(code, std::memory_order_relaxed);
    gNextAttachTick = gTicks + kRetryTicks;
}

// Writes only when the position changed or this file has not had one yet. A failed write leaves
// the remembered value alone, so a later tick tries again.
void writeReadIndex(uint32_t position) {
    if (!gFdWritable || gFd < 0) return;
    if (gReadIndexKnown && gReadIndexWritten == position) return;
    unsigned char bytes[4];
    std::memcpy(bytes, &position, 4);
    if (pwrite(gFd, bytes, 4, MicRing::readIndexOffset) == 4) {
        gReadIndexWritten = position;
        gReadIndexKnown = true;
    }
}

// Starts afresh at w without any backlog. The new epoch makes a cursor from before stale, so
// decide positions itself again instead of reading mirror slots that belong to the earlier run.
void baseline(uint32_t w) {
    gCopied = w;
    gSeenW = w;
    ++gEpoch;
    gBaselined = true;
    gIO.state.store(makeState(gEpoch, w, true), std::memory_order_release);
    writeReadIndex(w);
}

// The bounce buffer's chunk frames (their first channel) into the mirror from
// slot e. Out of line, as fromMirror below, so that the fuzz build can leave
// this per-frame loop without coverage (fuzz/CoverageIgnore.txt).
[[gnu::noinline]] void mirrorFrames(uint32_t e, uint32_t chunk) {
    for (uint32_t i = 0; i < chunk; ++i) {
        gIO.mirror[e + i].store(le32(gBounce + size_t{i} * MicRing::frameBytes), std::memory_order_relaxed);
    }
}

void copyStep() {
    if (gFd < 0) return;
    struct stat st {};
    if (fstat(gFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != off_t(MicRing::fileBytes)) {
        detach(kAttachWrongSize);
        return;
    }
    unsigned char header[MicRing::headerBytes];
    if (pread(gFd, header, sizeof header, 0) != ssize_t(sizeof header)) {
        detach(kAttachShortRead);
        return;
    }
    // No sample may be read before the write index that covers it.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The file stays open on a bad header: the state goes invalid once, and the first tick that
    // finds a good header again takes a new baseline.
    if (!headerGood(header)) {
        if (gBaselined) {
            gBaselined = false;
            storeInvalid();
        }
        gAttachError.store(kAttachBadHeader, std::memory_order_relaxed);
        return;
    }
    uint32_t w = le32(header + MicRing::writeIndexOffset);
    if (!gBaselined) {
        gAttachError.store(0, std::memory_order_relaxed);
        baseline(w);
        return;
    }
    // Unsigned, so this catches an index that went backwards as well as one too far ahead: w = 90
    // with gCopied = 100 gives 4294967286.
    if (w - gCopied > kCapacity) {
        gIO.resyncs.fetch_add(1, std::memory_order_relaxed);
        baseline(w);
        return;
    }
    // Frames below the index seen a tick ago are complete, whatever the
    // writer's ordering.
    uint32_t target = gSeenW;
    // The index may fall back to a point still at or above gCopied; the copy then stops there.
    // With gCopied 1000, gSeenW 1480 and w 1200, it takes 200 frames.
    if (int32_t(w - gSeenW) < 0) target = w;
    gSeenW = w;
    int32_t count = int32_t(target - gCopied);
    if (count <= 0) {
        writeReadIndex(gCopied);
        return;
    }
    uint32_t position = gCopied;
    // After a long stall only the newest 48000 frames are copied. The older ones are left out of
    // the mirror although gCopied moves past them.
    if (count > kMaxCopy) {
        position = target - uint32_t(kMaxCopy);
        count = kMaxCopy;
    }
    while (count > 0) {
        uint32_t e = position % kCapacity;
        // A chunk ends at the ring's last slot, at the bounce buffer's size and where the 32-bit
        // position wraps to 0, since the slot is worked out anew from the position each time.
        uint64_t toWrap = (uint64_t{1} << 32) - position;
        uint32_t chunk = uint32_t(std::min<uint64_t>({uint64_t(count), kCapacity - e, kBounceFrames, toWrap}));
        size_t bytes = size_t{chunk} * MicRing::frameBytes;
        if (pread(gFd, gBounce, bytes, off_t(MicRing::slotOffset(position))) != ssize_t(bytes)) {
            detach(kAttachShortRead);
            return;
        }
        mirrorFrames(e, chunk);
        position += chunk;
        count -= int32_t(chunk);
    }
    gCopied = target;
    // The release store comes after the mirror writes, so a reader that acquires this end also
    // sees every frame copied for it.
    gIO.state.store(makeState(gEpoch, target, true), std::memory_order_release);
    writeReadIndex(target);
}

void timerFired(void* source) {
    // A fire from a timer that was already cancelled no longer matches gTimer and is dropped.
    if (source != gTimer || gIOClients <= 0) return;
    uint64_t fires = gSystem->timerFires(gSystem->context, source);
    // Late runs can stand for several fires, which keeps the retry delays close to real time; a
    // count outside 1 to 1000 is taken as one.
    gTicks += (fires >= 1 && fires <= 1000) ? int32_t(fires) : 1;
    if (gFd < 0) {
        if (due(gNextAttachTick) && !attachTry()) scheduleAttach();
    } else if (due(gNextPathCheckTick)) {
        gNextPathCheckTick = gTicks + kRetryTicks;
        // A new file at the path (the app recreated the ring) replaces ours.
        std::string path = MicRing::path().string();
        struct stat st {};
        if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_dev != gRingDev || st.st_ino != gRingIno)) {
            attachTry();
        }
    }
    copyStep();
}

}  // namespace

uint64_t hostNow() { return gSystem->hostTime(gSystem->context); }

// Has to run before anything that uses gSystem, hostNow included. A null system selects the real
// one.
void setupOnce(const PlugInSystem* system) {
    std::call_once(gSetupOnce, [system] {
        gSystem = system != nullptr ? system : plugin::realPlugInSystem();
        uint32_t numer = 1;
        uint32_t denom = 1;
        // Nanoseconds are ticks times numer / denom, so the period is multiplied by denom / numer:
        // with 125/3, 341,333,333 ns become 8,192,000 ticks.
        gSystem->hostTimebase(gSystem->context, &numer, &denom);
        if (numer == 0 || denom == 0) numer = denom = 1;
        // 16384 frames at 48 kHz, in host ticks.
        gIO.periodTicks = 16384.0 * 1e9 / 48000.0 * double(denom) / double(numer);
        gQueue = gSystem->queueCreate(gSystem->context, "ex.mirola.mic.ring");
        gMlockError.store(mlock(&gIO, sizeof gIO) == 0 ? 0 : errno, std::memory_order_relaxed);
        // Touches one word in every 4096 bytes, so the mirror's pages are faulted in here and not
        // on the IO thread, even where mlock failed.
        for (size_t i = 0; i < MicRing::capacity; i += 4096 / sizeof(uint32_t)) {
            gIO.mirror[i].store(0, std::memory_order_relaxed);
        }
    });
}

void startOnQueue() {
    ++gIOClients;
    gIOClientsPublic.store(gIOClients, std::memory_order_relaxed);
    // Only the first client resets the clock and the cursor; later ones join the running timeline.
    // The direct copyStep takes the baseline now instead of a tick later.
    if (gIOClients == 1) {
        gIO.cursor.store(0, std::memory_order_relaxed);
        gIO.seed.fetch_add(1, std::memory_order_relaxed);
        gIO.anchor.store(hostNow(), std::memory_order_release);
        gRefusals = 0;
        gNextPathCheckTick = gTicks + kRetryTicks;
        if (gFd < 0 && !attachTry()) scheduleAttach();
        copyStep();
    }
    // Checked for every client, so a timer that could not be created is tried again at the next
    // start.
    if (gTimer == nullptr) {
        gTimer = gSystem->timerCreate(gSystem->context, gQueue, kTickNs, kLeewayNs, &timerFired);
    }
}

void stopOnQueue(OSStatus* status) {
    if (gIOClients <= 0) {
        *status = kAudioHardwareNotRunningError;
        return;
    }
    --gIOClients;
    if (gIOClients == 0) {
        if (gTimer != nullptr) gSystem->timerCancel(gSystem->context, gTimer);
        gTimer = nullptr;
        if (gFd >= 0) ::close(gFd);
        gFd = -1;
        gBaselined = false;
        gReadIndexKnown = false;
        storeInvalid();
        gAttached.store(0, std::memory_order_relaxed);
        gNextAttachTick = gTicks + kRetryTicks;
    }
    gIOClientsPublic.store(gIOClients, std::memory_order_relaxed);
    *status = kAudioHardwareNoError;
}

namespace {

enum Mode : uint64_t { kNone = 0, kPositioned = 1, kRunning = 2 };
enum class Counter { none, resyncs, skips, underruns };

// Mode in bits 62 and 63, the draining flag in 61, 13 epoch bits from 48, 16 bits of end sample
// from 32, and a position or offset below. The word 0 therefore means no position yet.
uint64_t cursorWord(uint64_t mode, bool draining, uint32_t epoch13, uint32_t endSample, uint32_t low) {
    return (mode << 62) | (draining ? (1ull << 61) : 0) | (uint64_t(epoch13 & 0x1FFF) << 48) |
           (uint64_t(endSample & 0xFFFF) << 32) | low;
}

struct Decision {
    uint32_t start = 0;
    uint32_t count = 0;
    bool changes = false;
    uint64_t cursor = 0;
    Counter counter = Counter::none;
};

// S is the sample time, V the published end, n the frames asked for, L the lag to start at and J
// the lag beyond which it jumps. A count below n leaves the rest to silence.
Decision decide(uint64_t cursor, uint32_t S, uint32_t V, uint32_t epoch13, uint32_t n, uint32_t L, uint32_t J) {
    Decision d;
    uint64_t mode = cursor >> 62;
    if (mode != kNone && ((cursor >> 48) & 0x1FFF) != epoch13) mode = kNone;
    const uint32_t low = uint32_t(cursor);
    auto positionedAt = [&](uint32_t p, bool draining = false, uint32_t end = 0) {
        return cursorWord(kPositioned, draining, epoch13, end, p);
    };
    auto runningFrom = [&](uint32_t start) {
        d.start = start;
        d.count = n;
        d.changes = true;
        // Stores the distance from sample time to ring position, not the position. With S = 1000
        // and start = 50000 it is 49000, so a read at S = 1512 finds frame 50512 without changing
        // the cursor, and a second client reading at the same S gets the same frames.
        d.cursor = cursorWord(kRunning, false, epoch13, 0, start - S);
    };
    if (mode == kPositioned) {
        const uint32_t P = low;
        const uint32_t A = V - P;
        const bool draining = (cursor >> 61) & 1;
        // A is unsigned, so an end that lies behind the cursor also lands here.
        if (A > kCapacity) {
            d.changes = true;
            d.cursor = positionedAt(V);
            d.counter = Counter::resyncs;
        } else if (A >= L && A <= J) {
            runningFrom(P);
        } else if (A > J) {
            runningFrom(V - L);
            d.counter = Counter::skips;
        } else if (draining) {
            // Serves other clients the tail of an underrun. If 200 frames were left at S, a second
            // read at S gets M = 200 and the same frames from P - 200; a read at S + 512 gets M =
            // -312 and clears the flag. The signed 16-bit difference lets the end sample wrap.
            const uint32_t X = uint32_t(cursor >> 32) & 0xFFFF;
            const int16_t M = int16_t(uint16_t(X - S));
            if (M > 0) {
                d.count = std::min<uint32_t>(uint32_t(M), n);
                d.start = P - uint32_t(M);
            } else {
                d.changes = true;
                d.cursor = positionedAt(P);
            }
        }
        return d;
    }
    if (mode == kRunning) {
        const uint32_t G = S + low;
        const uint32_t A = V - G;
        if (A > kCapacity) {
            d.changes = true;
            d.cursor = positionedAt(V);
            d.counter = Counter::resyncs;
        } else if (A > J) {
            runningFrom(V - L);
            d.counter = Counter::skips;
        } else if (A >= n) {
            d.start = G;
            d.count = n;
        } else {
            d.start = G;
            d.count = A;
            d.changes = true;
            // Playback goes back to waiting at V until L frames have gathered, so one shortage
            // costs one longer gap instead of a string of short ones.
            d.cursor = positionedAt(V, true, S + A);
            d.counter = Counter::underruns;
        }
        return d;
    }
    // No usable cursor: wait at the newest frame and give silence this time.
    d.changes = true;
    d.cursor = positionedAt(V);
    return d;
}

void count(Counter counter) {
    switch (counter) {
    case Counter::none: break;
    case Counter::resyncs: gIO.resyncs.fetch_add(1, std::memory_order_relaxed); break;
    case Counter::skips: gIO.skips.fetch_add(1, std::memory_order_relaxed); break;
    case Counter::underruns: gIO.underruns.fetch_add(1, std::memory_order_relaxed); break;
    }
}

// frames frames of the mirror from start on, each sample into both channels.
[[gnu::noinline]] void fromMirror(float* out, uint32_t start, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
        uint32_t bits = gIO.mirror[(start + i) % kCapacity].load(std::memory_order_relaxed);
        float v = std::bit_cast<float>(bits);
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
}

}  // namespace

void readInput(float* out, uint32_t n, double sampleTime) {
    // Written as a negated comparison so that NaN also ends in silence; the bound keeps the
    // int64_t cast below in range.
    if (n > kCapacity || !(std::fabs(sampleTime) < 9e18)) {
        std::memset(out, 0, size_t{n} * MicRing::frameBytes);
        return;
    }
    const uint32_t S = uint32_t(int64_t(std::floor(sampleTime)));
    const uint64_t state = gIO.state.load(std::memory_order_acquire);
    if ((state & kValid) == 0) {
        gIO.invalid.fetch_add(1, std::memory_order_relaxed);
        gIO.cursor.store(0, std::memory_order_relaxed);
        std::memset(out, 0, size_t{n} * MicRing::frameBytes);
        return;
    }
    const uint32_t V = uint32_t(state);
    const uint32_t epoch13 = uint32_t(state >> 32) & 0x1FFF;
    // For n = 512 the base is 2400, so reading starts 7200 frames behind (150 ms at 48 kHz) and
    // jumps when the lag passes 12000. A larger n raises both.
    const uint32_t base = std::max<uint32_t>(n, 2400);
    const uint32_t L = base + 4800;
    const uint32_t J = base + 9600;

    uint64_t cursor = gIO.cursor.load(std::memory_order_acquire);
    Decision chosen;
    bool decided = false;
    for (int attempt = 0; attempt < 3 && !decided; ++attempt) {
        Decision d = decide(cursor, S, V, epoch13, n, L, J);
        // A failed exchange reloads cursor, so the next attempt decides on what the other thread
        // stored. Only the winner counts the event, which keeps it to one per change; after three
        // losses the buffer is silent.
        if (!d.changes ||
            gIO.cursor.compare_exchange_strong(cursor, d.cursor, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
            count(d.counter);
            chosen = d;
            decided = true;
        }
    }
    if (!decided) chosen = Decision{};

    fromMirror(out, chosen.start, chosen.count);
    std::memset(out + 2 * size_t{chosen.count}, 0, size_t{n - chosen.count} * MicRing::frameBytes);
    if (chosen.count > 0) {
        gIO.frames.fetch_add(chosen.count, std::memory_order_relaxed);
        gIO.readend.store(chosen.start + chosen.count, std::memory_order_relaxed);
    }
}

}  // namespace mirola::mic
