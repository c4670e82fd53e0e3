#pragma once
// The command-line phone's run: reach a computer, pair, prove, send.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CameraCore/Link/PairingWire.h"
#include "tools/Phone/PhoneMedia.h"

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
    // The computer's picture and sound ports when given: they win over the
    // ones kept in the state file, and are kept for later runs.
    std::optional<uint16_t> framePort;
    std::optional<uint16_t> audioPort;
};

// What a sending run got out, told at its end.
struct RunTally {
    uint64_t posted = 0;  // pictures that went out
    uint64_t taken = 0;   // ... and that the computer took
    uint64_t unmade = 0;  // pictures that could not be made (a file cut short since it was checked)
    uint64_t pieces = 0;  // pieces of sound sent
    bool everAnswered = false;

    // "sent: ..." as the run prints it.
    std::string summary() const;
    // Why the run failed: it got nothing to the computer, however long it
    // tried. None when it did not fail.
    std::optional<std::string> failure() const;
};

// The name of the thread that sends the sound, on its 10 ms clock.
inline constexpr const char* soundThreadName = "phone.sound";

// Sends what `pictures` and `sound` make (either may be none), opened and
// checked before anything is dialled. Exit status: 0 done, 1 failed (the
// reason on stderr).
int run(const Options& options, std::unique_ptr<PictureSource> pictures, std::unique_ptr<SoundSource> sound);

}  // namespace mirola::phonetool
