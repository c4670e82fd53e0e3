// mirola-mic-record: records the virtual microphone "Mirola Mic" to a WAV
// file by loading the MirolaMic plug-in and pulling its input on the audio
// clock, as the system's audio server would.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "CameraCore/Mic/Devices/MicDriverBuild.h"
#include "Platform/PluginHost/PluginHost.h"
#include "tools/MicRecord/WavWriter.h"

using namespace mirola;
using namespace mirola::plugin;

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: mirola-mic-record [--seconds N] [--device NAME|UID] [--plugin PATH] [--buffer FRAMES]\n"
                 "                         [--simulated] OUT.wav\n"
                 "Records N seconds (default 5) of the virtual microphone \"Mirola Mic\" to a 16-bit WAV file.\n"
                 "  --plugin     the MirolaMic.driver bundle or library (default $MIROLA_MIC_PLUGIN, else the\n"
                 "               one installed with this program, in ../lib/mirola, else the built bundle)\n"
                 "  --buffer     frames per IO cycle (default 512)\n"
                 "  --simulated  the audio clock stands still until told: each line \"tick MS\" on standard\n"
                 "               input advances it by MS milliseconds and is answered \"ok FRAMES\"; \"status\"\n"
                 "               prints the device status. For tests and offline runs.\n");
}

// The bundle installed with this program, where the app keeps it, else the
// one built with it.
std::string defaultBundle() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto installed = MicDriverBuild::installedFolder(exe) / MicDriverScript::bundleName;
    // On the left ec still holds the result of read_symlink, so a failed lookup goes straight to
    // the built bundle; the call on the right then overwrites it.
    if (!ec && std::filesystem::is_directory(installed, ec)) return installed.string();
    return MIROLA_MIC_BUNDLE_PATH;
}

bool parseNumber(const char* text, double min, double max, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Refuses empty text and trailing characters such as "5s". The range test is written as a
    // negation so that NaN, which strtod accepts, fails too. On failure out is left alone.
    if (end == text || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    double buffer = 512;
    std::string device = "Mirola Mic";
    std::string pluginPath;
    std::string out;
    bool simulated = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on, so the loop does not take an option's value for an argument of its own; null
        // when the command line ends first.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--seconds") {
            if (!(v = next()) || !parseNumber(v, 0.001, 86400, &seconds)) return usage(stderr), 2;
        } else if (arg == "--buffer") {
            if (!(v = next()) || !parseNumber(v, 16, 8192, &buffer)) return usage(stderr), 2;
        } else if (arg == "--device") {
            if (!(v = next())) return usage(stderr), 2;
            device = v;
        } else if (arg == "--plugin") {
            if (!(v = next())) return usage(stderr), 2;
            pluginPath = v;
        } else if (arg == "--simulated") {
            simulated = true;
        } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
            // Only the first plain word is the output file; a second one ends in the usage text.
            out = arg;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (out.empty()) {
        usage(stderr);
        return 2;
    }
    if (pluginPath.empty()) {
        const char* env = std::getenv("MIROLA_MIC_PLUGIN");
        // --plugin comes first, then the environment, then the default; a variable set to nothing
        // counts as unset.
        pluginPath = (env && *env) ? env : defaultBundle();
    }

    ManualPlugInSystem manual(1'000'000'000ull);
    LoadError error = LoadError::none;
    std::string detail;
    const PlugInSystem* system = simulated ? manual.table() : nullptr;
    std::error_code ec;
    // A directory is loaded as a bundle, anything else as a library with a named entry point. With
    // ec a missing path is simply not a directory and does not throw; the load then reports it.
    auto host = std::filesystem::is_directory(pluginPath, ec)
                    ? PluginHost::loadBundle(pluginPath, system, &error, &detail)
                    : PluginHost::load(pluginPath, "MirolaMic_Create", system, &error, &detail);
    if (!host) {
        std::fprintf(stderr, "mirola-mic-record: %s: %s (%s)\n", pluginPath.c_str(), describe(error), detail.c_str());
        return 1;
    }
    AudioObjectID dev = host->findDevice(device);
    // The stream is looked up only for a device that was found; either one missing ends in the
    // same message.
    AudioObjectID stream = dev ? host->inputStream(dev) : kAudioObjectUnknown;
    if (dev == kAudioObjectUnknown || stream == kAudioObjectUnknown) {
        std::fprintf(stderr, "mirola-mic-record: no input device \"%s\"\n", device.c_str());
        return 1;
    }

    // Declared before capture, whose sink writes to it: locals are destroyed in reverse order, so
    // on an early return capture goes first.
    WavWriter wav;
    // Frames to record, rounded to the nearest: 5 seconds give 240000.
    const uint64_t wanted = uint64_t(seconds * 48000.0 + 0.5);
    bool writeFailed = false;
    auto sink = [&](const float* samples, uint32_t frames, uint32_t) {
        // Cuts the last buffer to what is still wanted: with 239744 of 240000 frames written, a
        // buffer of 512 gives 256. Once the count is reached take is 0 and further buffers are
        // dropped. The inner min keeps the unsigned subtraction from wrapping.
        uint64_t take = std::min<uint64_t>(frames, wanted - std::min(wanted, wav.frames()));
        // The sink returns nothing, so a failure is left in a flag that both loops below test.
        if (take > 0 && !wav.append(samples, uint32_t(take))) writeFailed = true;
    };
    // Both branches are wrapped in std::function because a lambda and a function pointer of this
    // kind need a common type here. Simulated runs read the manual clock, others the monotonic
    // one.
    std::function<uint64_t()> now = simulated ? std::function<uint64_t()>([&] { return manual.now(); })
                                              : std::function<uint64_t()>(monotonicNanoseconds);
    InputCapture capture(*host, dev, stream, uint32_t(buffer), now, sink);
    // Opening empties an existing file, so it waits until the plug-in and the device were found.
    if (!wav.open(out, 48000, uint16_t(2))) {
        std::fprintf(stderr, "mirola-mic-record: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    // Only a warning: recording goes on, with the header and the wanted count still based on
    // 48000.
    if (capture.sampleRate() != 48000.0) {
        std::fprintf(stderr, "mirola-mic-record: unexpected sample rate %.0f\n", capture.sampleRate());
    }
    OSStatus status = capture.start();
    if (status != kAudioHardwareNoError) {
        std::fprintf(stderr, "mirola-mic-record: the device did not start (%d)\n", status);
        return 1;
    }
    auto deviceStatus = [&] {
        return host->readString(dev, PluginHost::address(fourCC("mrst"))).value_or("unavailable");
    };

    if (simulated) {
        std::string line;
        // Ends when enough is recorded, a write fails, input ends or "stop" is read; each way
        // leads to the same finish below. getline is tested last, so no line is consumed once the
        // recording is full.
        while (wav.frames() < wanted && !writeFailed && std::getline(std::cin, line)) {
            if (line.rfind("tick", 0) == 0) {
                double ms = 10;
                // The number starts at index 5: "tick 20" advances the clock by 20,000,000 ns. A
                // bare "tick", an unreadable number or one above 60000 counts as 10 ms.
                if (line.size() > 5 && !parseNumber(line.c_str() + 5, 0, 60000, &ms)) ms = 10;
                advanceSimulated(manual, &capture, manual.now() + uint64_t(ms * 1e6));
                // The total written so far, not the frames of this tick.
                std::printf("ok %llu\n", static_cast<unsigned long long>(wav.frames()));
            } else if (line == "status") {
                std::printf("%s\n", deviceStatus().c_str());
            } else if (line == "stop") {
                break;
            } else {
                std::printf("? %s\n", line.c_str());
            }
            // Output to a pipe is buffered in blocks, so without this a program that waits for
            // each answer would hang.
            std::fflush(stdout);
        }
    } else {
        while (wav.frames() < wanted && !writeFailed) {
            uint64_t wake = capture.nextWake();
            uint64_t t = monotonicNanoseconds();
            // Tested first because the times are unsigned: a wake already past would wrap to a
            // huge sleep. The clock is read again afterwards, since a sleep may last longer than
            // asked.
            if (wake > t) std::this_thread::sleep_for(std::chrono::nanoseconds(wake - t));
            capture.runDue(monotonicNanoseconds());
        }
    }
    // Read before the stop, so it describes the device while it was still recording.
    std::string finalStatus = deviceStatus();
    capture.stop();
    // finish stands first so that it runs even after a failed write, and the file is closed in
    // either case.
    if (!wav.finish() || writeFailed) {
        std::fprintf(stderr, "mirola-mic-record: writing %s failed\n", out.c_str());
        return 1;
    }
    std::printf("done %llu frames to %s (%s)\n", static_cast<unsigned long long>(wav.frames()), out.c_str(),
                finalStatus.c_str());
    // The plug-in keeps its ring queue's thread for the life of the process,
    // as inside an audio server: leave without running exit-time destructors
    // underneath it.
    std::fflush(stdout);
    // _Exit need not write out buffered output, so both streams are flushed by hand.
    std::fflush(stderr);
    std::_Exit(0);
}
