#pragma once
// State shared by the driver face of MirolaMic and its ring reader. Plain
// static data: the plug-in makes no objects of its own and frees nothing.
#include <atomic>
#include <cstdint>

#include "CameraCore/Mic/Ring/MicRing.h"
#include "Platform/PluginHost/PlugInInterface.h"

namespace mirola::mic {

using namespace mirola::plugin;

// The block the IO thread reads without locks; locked in memory at setup.
struct alignas(64) IOBlock {
    // bit 63 valid, bits 62-32 epoch, bits 31-0 mirror end. Release-stored by
    // the ring queue after the mirror words it covers.
    std::atomic<uint64_t> state{0};
    // bits 63-62 mode, 61 draining, 60-48 epoch, 47-32 end sample, 31-0 position/offset.
    std::atomic<uint64_t> cursor{0};
    std::atomic<uint64_t> anchor{0};
    std::atomic<uint64_t> seed{0};
    double periodTicks = 0;
    std::atomic<uint32_t> invalid{0};
    std::atomic<uint32_t> underruns{0};
    std::atomic<uint32_t> skips{0};
    std::atomic<uint32_t> resyncs{0};
    std::atomic<uint32_t> readend{0};
    std::atomic<uint64_t> frames{0};
    // Channel 0's sample bits; ring position p lives at p mod capacity.
    std::atomic<uint32_t> mirror[MicRing::capacity];
};

extern IOBlock gIO;

// Attach outcomes besides an errno.
constexpr int kAttachNotRegular = -1;
constexpr int kAttachWrongSize = -2;
constexpr int kAttachBadHeader = -3;
constexpr int kAttachShortRead = -4;
// The file belongs to another user: someone else could feed the microphone.
constexpr int kAttachNotOurs = -5;

// Read by the status property from any thread; written on the ring queue.
extern std::atomic<uint32_t> gAttached;
extern std::atomic<uint32_t> gAttachTries;
extern std::atomic<int32_t> gAttachError;
extern std::atomic<uint32_t> gWritable;
extern std::atomic<int32_t> gMlockError;
extern std::atomic<int32_t> gIOClientsPublic;

// The system the plug-in runs on (host clock, queue, timers) and its queue.
extern const PlugInSystem* gSystem;
extern void* gQueue;

void setupOnce(const PlugInSystem* system);
uint64_t hostNow();

// Ring queue steps (run through gQueue).
void startOnQueue();
void stopOnQueue(OSStatus* status);

// IO thread: fills n stereo frames for the cycle whose input sample time is s.
void readInput(float* out, uint32_t n, double sampleTime);

}  // namespace mirola::mic
