// mirola-phone: a phone on the command line, for people without the phone
// app and for tests. It finds computers over Avahi or reads an invite link or
// a QR picture, pairs with the code the computer shows, proves the address,
// then posts pictures and sends sound while it follows "/mount/next".
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/PairingCode.h"
#include "CameraCore/Link/PairingWire.h"
#include "Platform/Text/Text.h"
#include "tools/Phone/PhoneMedia.h"
#include "tools/Phone/PhoneRun.h"

namespace {

using mirola::phonetool::Options;

// Ports, limits and choices are written out by hand here, so a change to the parsing in main needs
// the same change in this text.
constexpr const char* usageText =
    "usage: mirola-phone [--state FILE] [--name NAME]\n"
    "                    [--host ADDRESS | --invite LINK [--yes] | --qr PICTURE | --find [--find-id ID]]\n"
    "                    [--list] [--find-seconds S] [--pair CODE|-] [--prove]\n"
    "                    [--pictures pattern|FILE.jpg|FOLDER] [--fps N] [--size WxH] [--frames N]\n"
    "                    [--size-choice full|hd720] [--h264]\n"
    "                    [--mount pu|pd|lr|ll] [--follow-mount] [--sound tone[:HZ]|FILE.wav [--clocked]]\n"
    "                    [--seconds S] [--command-port P] [--frame-port P] [--audio-port P]\n"
    "                    [--cable [--cable-port P] [--approve-cable]]\n"
    "The token is kept only in the state file (owner-only), never on the command line.\n"
    "--pair - reads the code from standard input. A link asks before pairing on a terminal;\n"
    "--yes answers it ahead. An invite (--invite, --qr) is dialled at the command port it\n"
    "names; --command-port dials only that port.\n"
    "--frame-port and --audio-port name the computer's picture and sound ports where they are\n"
    "not 8794 and 8796 (an invite names only the command port, and nothing the computer answers\n"
    "names the others): ports given are kept in the state file for later runs, until others are\n"
    "given or the phone pairs with another computer. --command-port given to a paired phone\n"
    "(without --host) is kept the same way.\n"
    "--frames N ends the run after N pictures of --pictures, which it needs: the sound of --sound\n"
    "goes out meanwhile and ends with them, and so does --follow-mount. It also ends once the\n"
    "computer is taken as gone (no answer to its first heartbeats, or none for 30 s), which fails.\n"
    "--size is the test pattern's camera size; JPEG files are sent at their own size. Both\n"
    "are turned to the mount's shape and scaled down by --size-choice and the computer's hint,\n"
    "to even edges (an odd edge loses a pixel). Every picture file is decoded before anything is\n"
    "dialled; one that does not decode whole (a download cut short) is a bad command line.\n"
    "While sending, the phone follows the computer's heartbeat answers: its camera switch,\n"
    "record orders and mount requests (--follow-mount keeps it running with nothing to send).\n"
    "SIGUSR1 switches this phone's camera off and on again, SIGUSR2 its microphone.\n"
    "--clocked sends clocked sound (\"MRA2\") for a phone-side receiver; the Mirola app\n"
    "takes only the plain sound and drops it.\n"
    "Exit status: 0 done; 1 failed, the reason on stderr (also a run the computer took\n"
    "nothing from: no picture made or taken, or no answer at all); 2 a bad command line.\n";

// The options that take the next argument as their value. A new one needs an entry here, or main
// calls it unknown, and a branch in main, or its value is swallowed without effect. The array size
// must match too: a spare slot would be an empty name, which an empty argument would match.
constexpr std::array<std::string_view, 20> valued = {
    "--state", "--name",  "--host",  "--invite",      "--qr",          "--find-id",    "--find-seconds",
    "--pair",  "--pictures", "--fps", "--frames",     "--size",        "--mount",      "--size-choice",
    "--sound", "--seconds",  "--command-port", "--frame-port", "--audio-port", "--cable-port"};

// Prints the help and returns the exit status for main to pass on: 0 on stdout when it was asked
// for, 2 on stderr after a mistake.
int usage(bool asked) {
    std::fputs(usageText, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

// For an option that is known but has a wrong value: one line naming both and what is wanted,
// without the long help. Returns 2 so that callers can return it directly.
int bad(const std::string& option, const std::string& value, const std::string& wanted) {
    std::fprintf(stderr, "mirola-phone: %s \"%s\": %s\n", option.c_str(), value.c_str(), wanted.c_str());
    return 2;
}

// Both limits are included. out is written only on success, so a refused value leaves the caller's
// number as it was.
bool number(const char* text, double low, double high, double& out) {
    const auto value = mirola::phonetool::plainDecimal(text);
    if (!value || *value < low || *value > high) return false;
    out = *value;
    return true;
}

bool port(const char* text, uint16_t& out) {
    // The range is checked before the cast, which would be undefined for a double that does not
    // fit. Comparing the cast value with the original refuses fractions: 80.5 becomes 80 and does
    // not match.
    double v = 0;
    if (!number(text, 1, 65535, v) || v != static_cast<double>(static_cast<uint16_t>(v))) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// What a text option wants, said when it is given an empty value (an empty
// value would otherwise read as the option left out, or its default).
std::string wantedText(std::string_view option) {
    if (option == "--state") return "give the state file's path";
    if (option == "--name") return "give the phone's name";
    if (option == "--host") return "give the computer's address";
    if (option == "--invite") return "give the invite link";
    if (option == "--qr") return "give a picture of the QR code";
    if (option == "--find-id") return "give the computer's id";
    if (option == "--pictures") return "give pattern, a JPEG file or a folder holding some";
    if (option == "--sound") return "give tone, tone:HZ or a WAV file";
    // Reached by the numeric and choice options, such as --fps or --mount, when their value is
    // empty.
    return "give a value";
}

// Reads WxH and writes the two results only when both are good.
bool size(const std::string& text, int& width, int& height) {
    int w = 0, h = 0, used = 0;
    // %n stores how many characters were used and is not counted in the result, hence 2. Comparing
    // it with the length refuses trailing text: "640x480p" uses 7 of 8. The width of 5 keeps the
    // numbers within int, and a sixth digit makes the match fail.
    if (std::sscanf(text.c_str(), "%5dx%5d%n", &w, &h, &used) != 2 || used != static_cast<int>(text.size())) return false;
    if (w < 16 || h < 16 || w > 8192 || h > 8192) return false;
    width = w;
    height = h;
    return true;
}

}  // namespace

// Works in four steps: read the options from left to right, check them against each other, open
// the pictures and sound, then hand over to run(). The first mistake ends it with status 2. An
// option given twice keeps its last value.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        double v = 0;
        // Acts as soon as it is reached, so a mistake further left is reported instead. After an
        // option that takes a value, "--help" is that value: "--name --help" names the phone so.
        if (a == "--help" || a == "-h") return usage(true);
        // --list here and --find-id below switch finding on as well, so they clash with --host and
        // the others just as --find does. --find-seconds does not.
        if (a == "--find") o.find = true;
        else if (a == "--list") o.list = o.find = true;
        else if (a == "--prove") o.prove = true;
        else if (a == "--follow-mount") o.followMount = true;
        else if (a == "--clocked") o.clocked = true;
        else if (a == "--h264") o.h264 = true;
        else if (a == "--cable") o.cable = true;
        else if (a == "--approve-cable") o.approveCable = true;
        else if (a == "--yes") o.yes = true;
        else if (std::find(valued.begin(), valued.end(), a) == valued.end()) {
            // This test comes before the one for a missing value, so an unknown word at the end of
            // the line is reported as unknown.
            std::fprintf(stderr, "mirola-phone: \"%s\" is not an option\n", a.c_str());
            return usage(false);
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "mirola-phone: %s needs a value\n", a.c_str());
            return usage(false);
        } else {
            // The next argument is taken whatever it looks like, even if it starts with a dash.
            // That is what lets "--pair -" through.
            const std::string value = argv[++i];
            // A name of nothing but white space counts as empty; for the other options only a
            // value of no characters does. An empty --pair is left to the code check in its own
            // branch.
            const bool blank = a == "--name" ? mirola::text::trimWhiteSpace(value).empty() : value.empty();
            if (blank && a != "--pair") return bad(a, value, wantedText(a));
            if (a == "--state") o.statePath = value;
            else if (a == "--name") o.name = value;
            else if (a == "--host") {
                // The parsed address is used for the check alone; the text is kept as it was
                // typed.
                if (!mirola::MacAddress::fromTyped(value)) return bad(a, value, "not an address");
                o.host = value;
            }
            else if (a == "--invite") o.invite = value;
            else if (a == "--qr") o.qr = value;
            else if (a == "--find-id") o.findID = value, o.find = true;
            else if (a == "--find-seconds") {
                if (!number(value.c_str(), 0.1, 60, v)) return bad(a, value, "give seconds from 0.1 to 60");
                o.findSeconds = v;
            } else if (a == "--pair") {
                // The computer counts a code that cannot be right as a wrong
                // try: it is refused here, as the computer would read it.
                std::string typed = value;
                // Just one line is read, and only for "-". The call fails if input ends before
                // giving a line.
                if (typed == "-" && !std::getline(std::cin, typed)) return bad(a, value, "no code on standard input");
                const auto code = mirola::PairingCode::normalized(typed);
                // The message shows the option's value, not the text that was read, so a line from
                // standard input is not echoed: it appears as "-".
                if (!code)
                    return bad(a, value, value == "-" ? "standard input holds no six-digit code; give the code the computer shows"
                                                     : "give the six-digit code the computer shows");
                // The normalized form is kept, not the typed one.
                o.code = *code;
            } else if (a == "--pictures") o.pictures = value;
            else if (a == "--fps") {
                if (!number(value.c_str(), 0.1, 120, v)) return bad(a, value, "give pictures a second from 0.1 to 120");
                o.fps = v;
            } else if (a == "--frames") {
                // Comparing with the rounded-down value refuses fractions such as 2.5. Up to 1e9 a
                // double holds whole numbers exactly, so the cast below loses nothing.
                if (!number(value.c_str(), 1, 1e9, v) || v != std::floor(v)) return bad(a, value, "give a whole number from 1");
                o.frames = static_cast<uint64_t>(v);
            } else if (a == "--size") {
                if (!size(value, o.width, o.height)) return bad(a, value, "give WxH, each from 16 to 8192");
            } else if (a == "--mount") {
                // The value is stored as given, so these four spellings are the ones the rest of
                // the program sees from the command line.
                if (value != "pu" && value != "pd" && value != "lr" && value != "ll")
                    return bad(a, value, "give pu, pd (upright) or lr, ll (sideways)");
                o.mount = value;
            } else if (a == "--size-choice") {
                if (value != "full" && value != "hd720") return bad(a, value, "give full or hd720");
                o.sizeChoice = value;
            } else if (a == "--sound") o.sound = value;
            else if (a == "--seconds") {
                if (!number(value.c_str(), 0.01, 1e7, v)) return bad(a, value, "give seconds from 0.01");
                o.seconds = v;
            } else if (a == "--command-port" || a == "--frame-port" || a == "--audio-port" || a == "--cable-port") {
                // The four ports share one check, and the option's name then picks the field. The
                // command port also sets a flag, so that a port typed here can be told from a
                // default even when the numbers are equal.
                uint16_t given = 0;
                if (!port(value.c_str(), given)) return bad(a, value, "give a port from 1 to 65535");
                if (a == "--command-port") o.commandPort = given, o.commandPortGiven = true;
                else if (a == "--frame-port") o.framePort = given;
                else if (a == "--audio-port") o.audioPort = given;
                else o.cablePort = given;
            }
        }
    }
    // Counts the ways of reaching a computer that were given. --find, --list and --find-id share
    // one flag and count once, so "--list --find-id X" gives 1 and passes, while "--host A
    // --cable" gives 2 and is refused. None at all is allowed here.
    const int where = int(!o.host.empty()) + int(!o.invite.empty()) + int(!o.qr.empty()) + int(o.find) + int(o.cable);
    if (where > 1) {
        std::fputs("mirola-phone: give one of --host, --invite, --qr, --find and --cable\n", stderr);
        return usage(false);
    }
    // Checked after the loop so that --frames may stand before or after --pictures.
    if (o.frames && o.pictures.empty())
        return bad("--frames", std::to_string(*o.frames), "it counts pictures: give --pictures too");
    // What is sent is opened and checked before anything is paired or dialled.
    std::string error;
    // Both stay null when their option was left out, and are passed on that way.
    std::unique_ptr<mirola::phonetool::PictureSource> pictures;
    std::unique_ptr<mirola::phonetool::SoundSource> sound;
    // An empty text means the option was not given, which is why the loop refuses empty values.
    // Opening waits until the loop is over, so --size counts even when it comes after --pictures.
    // With both sources bad, the pictures are the ones reported.
    if (!o.pictures.empty() && !(pictures = mirola::phonetool::PictureSource::open(o.pictures, o.width, o.height, error)))
        return bad("--pictures", o.pictures, error);
    if (!o.sound.empty() && !(sound = mirola::phonetool::SoundSource::open(o.sound, error)))
        return bad("--sound", o.sound, error);
    // run() takes over both sources, and its result becomes the exit status.
    return mirola::phonetool::run(o, std::move(pictures), std::move(sound));
}
