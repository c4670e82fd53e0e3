// Feeds the plug-in a ring file shaped by the input: header words, sizes and
// frames as a broken or hostile writer might leave them, interleaved with
// copy ticks, IO cycles of any size and time, and property queries with any
// address and qualifier. The plug-in must stay silent or play, never fault.
// The ring file and its writer stay between inputs (made again only when the
// input says so, rarely: setting one up silences all 768 KB), each input starting
// from a whole file with a fresh header; time moves a few ticks per step.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Log/Log.h"
#include "Platform/PluginHost/PluginHost.h"

using namespace mirola;
using namespace mirola::plugin;

namespace {

struct Rig {
    ManualPlugInSystem system{1'000'000'000ull};
    std::unique_ptr<PluginHost> host;
    std::filesystem::path ring;
    std::vector<float> io = std::vector<float>(2 * 100000);
    std::vector<float> block = std::vector<float>(50000);
    std::unique_ptr<ShmAudio> writer;
    int fd = -1;

    // The block's first count samples become value, laid down by doubling
    // copies rather than one by one.
    void fill(size_t count, float value) {
        if (count == 0) return;
        block[0] = value;
        for (size_t filled = 1; filled < count;) {
            const size_t n = std::min(filled, count - filled);
            std::memcpy(block.data() + filled, block.data(), n * sizeof(float));
            filled += n;
        }
    }

    // The app makes the ring (again).
    void makeRing() {
        if (fd >= 0) ::close(fd);
        writer.reset();
        std::filesystem::remove(ring);
        writer = std::make_unique<ShmAudio>(ring);
        writer->setup();
        fd = ::open(ring.c_str(), O_RDWR | O_CLOEXEC);
    }

    // As a new writer leaves it, without silencing every sample again.
    bool freshRing() {
        if (fd < 0 || ftruncate(fd, MicRing::fileBytes) != 0) return false;
        const uint32_t header[] = {MicRing::magic, MicRing::version, MicRing::capacity, 0, 0};
        static_assert(MicRing::writeIndexOffset == 12 && MicRing::readIndexOffset == 16);
        return pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    }

    Rig() {
        log::setStderrEnabled(false);
        log::setSyslogEnabled(false);
        // In memory, as the user's runtime folder is: a new ring's pages come
        // cheaper than from a disk's file system. The folder goes at exit.
        static char home[] = "/dev/shm/mirola-fuzz-XXXXXX";
        static char elsewhere[] = "/tmp/mirola-fuzz-XXXXXX";
        const char* made = mkdtemp(home);
        if (made == nullptr) made = mkdtemp(elsewhere);
        if (made == nullptr) return;
        setenv("MIROLA_HOME", made, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("MIROLA_HOME"), ec);
        });
        setenv("MIROLA_LOG_SYSLOG", "0", 1);
        ring = MicRing::path();
        LoadError error;
        std::string detail;
        host = PluginHost::load(MIROLA_MIC_PLUGIN_PATH, "MirolaMic_Create", system.table(), &error, &detail);
        if (host) host->ops().StartIO(host->driver(), 2, 0);
        makeRing();
    }
};

struct Reader {
    const uint8_t* p;
    size_t n;
    template <typename T>
    T take() {
        T v{};
        size_t k = std::min(sizeof v, n);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig();
    if (!rig->host) return 0;
    if (!rig->freshRing()) return 0;
    auto& writer = rig->writer;
    int& fd = rig->fd;
    Reader in{data, size};
    auto& ops = rig->host->ops();
    auto driver = rig->host->driver();
    while (in.n > 0) {
        switch (in.take<uint8_t>() % 6) {
        case 0: {  // the app writes frames
            const uint32_t count = in.take<uint16_t>() % 50000;
            rig->fill(count, in.take<float>());
            writer->write(rig->block.data(), count);
            break;
        }
        case 1: {  // time passes: copy ticks and nothing else
            // A long wait is a run of these steps.
            uint8_t ticks = in.take<uint8_t>() % 16;
            advanceSimulated(rig->system, nullptr, rig->system.now() + uint64_t(ticks + 1) * 10'000'000ull);
            break;
        }
        case 2: {  // an IO cycle of any size at any time
            uint32_t frames = in.take<uint32_t>() % 100001;
            AudioServerPlugInIOCycleInfo cycle{};
            cycle.mInputTime.mSampleTime = in.take<double>();
            ops.DoIOOperation(driver, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, frames, &cycle,
                              rig->io.data(), nullptr);
            break;
        }
        case 3: {  // someone rewrites a header word
            uint8_t word = in.take<uint8_t>() % 8;
            uint32_t value = in.take<uint32_t>();
            if (pwrite(fd, &value, 4, off_t(word) * 4) != 4) return 0;
            break;
        }
        case 4: {  // the file changes size, or the app makes a new one
            // Making the ring anew silences all of it: one size step in sixteen.
            const uint32_t value = in.take<uint32_t>();
            if ((value & 0xF0000000u) == 0xF0000000u) {
                rig->makeRing();
                if (fd < 0) return 0;
            }
            if (ftruncate(fd, (value & 0x0FFFFFFFu) % (MicRing::fileBytes + 64)) != 0) return 0;
            break;
        }
        case 5: {  // a property query with any address and qualifier
            AudioObjectPropertyAddress address{in.take<uint32_t>(), in.take<uint32_t>(), in.take<uint32_t>()};
            AudioObjectID object = in.take<uint8_t>() % 5;
            uint8_t qualifier[16] = {};
            uint32_t qualifierSize = in.take<uint8_t>() % 17;
            for (uint32_t i = 0; i < qualifierSize; ++i) qualifier[i] = in.take<uint8_t>();
            // Never hand the plug-in a string reference it would follow.
            if (address.mSelector == fourCC("uidd") || address.mSelector == fourCC("uidb") ||
                address.mSelector == fourCC("uidc")) {
                std::memset(qualifier, 0, sizeof qualifier);
            }
            uint32_t capacity = in.take<uint8_t>() % 65;
            alignas(8) unsigned char buffer[64];
            uint32_t written = 0;
            OSStatus s = ops.GetPropertyData(driver, object, 0, &address, qualifierSize, qualifier, capacity,
                                             &written, buffer);
            if (s == 0 && written > capacity) abort();
            if (s == 0 && address.mSelector == fourCC("mrst") && written == 8) {
                PlugInStringRef ref;
                std::memcpy(&ref, buffer, 8);
                PlugInStringRelease(ref);
            }
            break;
        }
        }
    }
    return 0;
}
