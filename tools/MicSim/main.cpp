// Runs scripted phone microphone arrivals through the playout and prints the
// delay, underruns, drops and drift it saw.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CameraCore/Mic/Playout/MicSimulation.h"

namespace {

// Returns the exit code for main to pass on: 0 when help was asked for, 2 for a wrong command
// line.
int usage(bool asked = false) {
    std::FILE* to = asked ? stdout : stderr;
    std::fprintf(to, "usage: mirola-micsim [--seconds S] [--seed N] SCENARIO...\nscenarios:");
    for (const std::string& name : mirola::micSimPresetNames()) std::fprintf(to, " %s", name.c_str());
    std::fprintf(to, " all\n");
    return asked ? 0 : 2;
}

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    // Written even when the text is no number, so the result must be checked before out is used.
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    // Zero means not given: the preset then keeps its own value, which also makes "--seed 0" the
    // same as no seed option.
    double seconds = 0, seed = 0;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(true);
        // An option in last place has no value, fails this test and ends in the usage text through
        // the last branch.
        if ((arg == "--seconds" || arg == "--seed") && i + 1 < argc) {
            double& target = arg == "--seconds" ? seconds : seed;
            if (!parseNumber(argv[++i], target) || target < 0 || target > 86400) return usage();
        } else if (arg == "all") {
            // Replaces the names given before it, while names after it are added and so run a
            // second time.
            names = mirola::micSimPresetNames();
        } else if (!arg.empty() && arg[0] != '-') {
            names.push_back(arg);
        } else {
            return usage();
        }
    }
    if (names.empty()) return usage();
    for (const std::string& name : names) {
        // Looked up one by one, so the reports of earlier scenarios are already printed when an
        // unknown name stops the run.
        auto scenario = mirola::micSimPreset(name);
        if (!scenario) {
            std::fprintf(stderr, "unknown scenario: %s\n", name.c_str());
            return usage();
        }
        if (seconds > 0) scenario->seconds = seconds;
        // The cast drops a fraction: 7.9 becomes 7.
        if (seed > 0) scenario->seed = static_cast<uint32_t>(seed);
        const mirola::MicSimReport report = mirola::runMicSimulation(*scenario);
        std::printf("== %s (%.0f s)\n%s", name.c_str(), scenario->seconds, report.text().c_str());
    }
    return 0;
}
