#pragma once
// The command-line phone's run: reach a computer, pair, prove, send.
#include <cstdint>
#include <optional>
#include <string>

#include "CameraCore/Link/PairingWire.h"

namespace mirola::phonetool {

struct Options {
    std::string statePath;
    std::optional<std::string> name;
    std::string host;
    std::string invite;
    std::string qr;
    bool find = false;
    bool list = false;
    std::optional<std::string> findID;
    double findSeconds = 5;
    std::optional<std::string> code;
    bool prove = false;
    std::string pictures;
    double fps = 15;
    int width = 1280;
    int height = 720;
    std::optional<uint64_t> frames;
    std::string mount;
    std::string sizeChoice = "full";  // "hd720" for the reduced size
    bool h264 = false;                // ask for an H.264 stream when the computer takes one
    bool followMount = false;
    std::string sound;
    bool clocked = false;  // "MRA2" datagrams instead of "MRA1"
    bool cable = false;    // the phone's end of a USB cable instead of the network
    uint16_t cablePort = 8795;
    bool approveCable = false;
    bool yes = false;  // pair through a link without asking
    std::optional<double> seconds;
    uint16_t commandPort = PairingWire::commandPort;
    bool commandPortGiven = false;  // else an invite's own port is dialled
    uint16_t framePort = PairingWire::framePort;
    uint16_t audioPort = PairingWire::audioPort;
};

// Exit status: 0 done, 1 failed (the reason on stderr).
int run(const Options& options);

}  // namespace mirola::phonetool
