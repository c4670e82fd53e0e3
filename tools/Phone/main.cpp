// mirola-phone: a phone on the command line, for people without the phone
// app and for tests. It finds computers over Avahi or reads an invite link or
// a QR picture, pairs with the code the computer shows, proves the address,
// then posts pictures and sends sound while it follows "/mount/next".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Link/PairingWire.h"
#include "tools/Phone/PhoneRun.h"

namespace {

using mirola::phonetool::Options;

int usage() {
    std::fprintf(stderr,
                 "usage: mirola-phone [--state FILE] [--name NAME]\n"
                 "                    [--host ADDRESS | --invite LINK | --qr PICTURE | --find [--find-id ID]]\n"
                 "                    [--list] [--find-seconds S] [--pair CODE|-] [--prove]\n"
                 "                    [--pictures pattern|FILE.jpg|FOLDER] [--fps N] [--size WxH] [--frames N]\n"
                 "                    [--size-choice full|hd720] [--h264]\n"
                 "                    [--mount pu|pd|lr|ll] [--follow-mount] [--sound tone[:HZ]|FILE.wav [--clocked]]\n"
                 "                    [--seconds S] [--command-port P] [--frame-port P] [--audio-port P]\n"
                 "                    [--cable [--cable-port P] [--approve-cable]]\n"
                 "The token is kept only in the state file (owner-only), never on the command line.\n"
                 "--pair - reads the code from standard input.\n");
    return 2;
}

bool number(const char* text, double low, double high, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= low && out <= high;
}

bool port(const char* text, uint16_t& out) {
    double v = 0;
    if (!number(text, 1, 65535, v) || v != static_cast<double>(static_cast<uint16_t>(v))) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        double v = 0;
        if (a == "--find") o.find = true;
        else if (a == "--list") o.list = o.find = true;
        else if (a == "--prove") o.prove = true;
        else if (a == "--follow-mount") o.followMount = true;
        else if (a == "--clocked") o.clocked = true;
        else if (a == "--h264") o.h264 = true;
        else if (a == "--cable") o.cable = true;
        else if (a == "--approve-cable") o.approveCable = true;
        else if (!hasValue) return usage();
        else if (a == "--state") o.statePath = argv[++i];
        else if (a == "--name") o.name = argv[++i];
        else if (a == "--host") o.host = argv[++i];
        else if (a == "--invite") o.invite = argv[++i];
        else if (a == "--qr") o.qr = argv[++i];
        else if (a == "--find-id") o.findID = argv[++i], o.find = true;
        else if (a == "--find-seconds" && number(argv[++i], 0.1, 60, v)) o.findSeconds = v;
        else if (a == "--pair") {
            std::string code = argv[++i];
            if (code == "-" && !std::getline(std::cin, code)) return usage();
            o.code = code;
        } else if (a == "--pictures") o.pictures = argv[++i];
        else if (a == "--fps" && number(argv[++i], 0.1, 120, v)) o.fps = v;
        else if (a == "--frames" && number(argv[++i], 1, 1e9, v)) o.frames = static_cast<uint64_t>(v);
        else if (a == "--size") {
            if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2) return usage();
        } else if (a == "--mount") o.mount = argv[++i];
        else if (a == "--size-choice") o.sizeChoice = argv[++i];
        else if (a == "--sound") o.sound = argv[++i];
        else if (a == "--seconds" && number(argv[++i], 0.01, 1e7, v)) o.seconds = v;
        else if (a == "--command-port" && port(argv[++i], o.commandPort)) {
        } else if (a == "--frame-port" && port(argv[++i], o.framePort)) {
        } else if (a == "--audio-port" && port(argv[++i], o.audioPort)) {
        } else if (a == "--cable-port" && port(argv[++i], o.cablePort)) {
        } else return usage();
    }
    const int where = int(!o.host.empty()) + int(!o.invite.empty()) + int(!o.qr.empty()) + int(o.find) + int(o.cable);
    if (where > 1) return usage();
    return mirola::phonetool::run(o);
}
