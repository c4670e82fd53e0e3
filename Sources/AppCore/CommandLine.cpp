/*
 * Turns the program's arguments into one device action and the text and exit status that report
 * it. run asks choose which option applies, acts through the CommandLineDevices it was given, and
 * gathers its answer in an Outcome, so printing and exiting are left to the caller. Status 0 means
 * done, 1 that a device call reported failure, and 2 that no device matched the given name. Only
 * the usage text outlives a call.
 */
#include "Sources/AppCore/CommandLine.h"

#include <algorithm>

#include <unicode/unistr.h>

#include "Sources/Words/DesktopWords.h"

namespace mirola {

// Both sides are folded before the search, so "STRASSE" is found in "Straße": folding turns "ß"
// into "ss". An empty part is not found, since ICU's indexOf gives -1 for an empty search text.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
    icu::UnicodeString t = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::UnicodeString p = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), int32_t(part.size())));
    t.foldCase();
    p.foldCase();
    return t.indexOf(p) >= 0;
}

namespace CommandLine {

namespace {
// The min keeps the start inside an empty list, where begin() + 1 would pass the end. Arguments
// must equal the option whole: "--list=x" is not "--list".
bool present(const std::vector<std::string>& args, std::string_view option) {
    // The program path is not an option.
    return std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), option) != args.end();
}

void line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

// With no defaultID no row gets the mark.
void listDevices(std::string& out, const std::vector<DeviceEntry>& devices, std::optional<uint32_t> defaultID) {
    for (const auto& d : devices) {
        std::string l = "  " + d.name + "  [" + d.uid + "]";
        if (defaultID && d.id == *defaultID) l += "  *default";
        line(out, l);
    }
}
}  // namespace

std::optional<std::string> valueAfter(const std::vector<std::string>& args, std::string_view option) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == option) {
            // Only the first occurrence counts: "--mic A --mic B" gives "A". The next argument is
            // taken as it stands, even if it looks like an option.
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The order of these tests is the precedence: "--mic X --list" lists the devices and leaves the
// microphone alone. "--mic" or "--camera" as the last argument has no value and falls through to
// the later tests, so a lone "--mic" ends as none and the app starts.
Choice choose(const std::vector<std::string>& args) {
    if (present(args, "--status")) return {Option::status, {}};
    if (present(args, "--list")) return {Option::list, {}};
    if (present(args, "--use")) return {Option::use, {}};
    if (present(args, "--revert")) return {Option::revert, {}};
    if (auto v = valueAfter(args, "--mic")) return {Option::mic, *v};
    if (auto v = valueAfter(args, "--camera")) return {Option::camera, *v};
    // Tested with present, because "--login" is valid without a value.
    if (present(args, "--login")) return {Option::login, valueAfter(args, "--login").value_or("")};
    if (present(args, "--help") || present(args, "-h")) return {Option::help, {}};
    return {Option::none, {}};
}

// The comparison is case-sensitive, so "Off" still counts as on.
bool loginWanted(const std::optional<std::string>& value) { return !value || *value != "off"; }

// UIDs get a full pass of their own first. With value "cam1", a device whose UID is "cam1" wins
// over an earlier one that is merely named "cam1 spare".
std::optional<size_t> match(const std::vector<DeviceEntry>& devices, std::string_view value) {
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].uid == value) return i;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (containsIgnoringCase(devices[i].name, value)) return i;
    }
    return std::nullopt;
}

// The text is static because the returned view points into it and must stay valid after the
// return.
std::string_view usage() {
    // The options are shown as the command is typed here.
    static const std::string text =
        "Mirola \u2014 use the iPhone as " + desktopWords.computers() + " microphone and camera.\n"
        "\n"
        "  mirola                 run the " + std::string(desktopWords.appKind) + "\n"
        "  mirola --status        print device state as JSON\n"
        "  mirola --list          list cameras and microphones\n"
        "  mirola --use           make the iPhone the system default mic + camera\n"
        "  mirola --revert        restore the previous devices\n"
        "  mirola --mic NAME|UID  set the default microphone\n"
        "  mirola --camera NAME|UID  set the default camera\n"
        "  mirola --login on|off  start automatically at login\n"
        "  mirola --preview       open with the camera preview visible\n"
        "  mirola --meter         open with the mic level meter visible";
    return text;
}

std::optional<Outcome> run(const std::vector<std::string>& args, CommandLineDevices& devices) {
    Choice choice = choose(args);
    Outcome o;
    switch (choice.option) {
        case Option::none:
            return std::nullopt;
        case Option::status: {
            std::string json = devices.statusJSON();
            // An empty answer becomes "{}", so a reader of the output still gets a JSON object.
            line(o.out, json.empty() ? "{}" : json);
            return o;
        }
        case Option::list:
            line(o.out, "cameras:");
            listDevices(o.out, devices.cameras(), std::nullopt);
            line(o.out, "mics:");
            listDevices(o.out, devices.inputs(), devices.defaultInputID());
            return o;
        case Option::use:
            if (devices.useIPhone()) {
                line(o.out, "ok");
            } else {
                line(o.out, "failed");
                o.status = 1;
            }
            return o;
        case Option::revert:
            // "ok" only when the microphone really went back.
            switch (devices.restoreMic()) {
                case RestoreResult::moved: line(o.out, "ok"); break;
                // Having nothing to put back is no failure: the status stays 0.
                case RestoreResult::nothing: line(o.out, "nothing to restore"); break;
                case RestoreResult::failed:
                    line(o.out, "failed");
                    o.status = 1;
                    break;
            }
            return o;
        case Option::mic: {
            // The list is fetched once and kept, because match returns an index that holds only
            // for this very list.
            auto inputs = devices.inputs();
            auto i = match(inputs, choice.value);
            if (!i) {
                o.err = "no input device matching '" + choice.value + "'\n";
                o.status = 2;
                return o;
            }
            o.status = devices.setDefaultInput(inputs[*i].id) ? 0 : 1;
            return o;
        }
        case Option::camera: {
            auto cameras = devices.cameras();
            auto i = match(cameras, choice.value);
            if (!i) {
                o.err = "no camera matching '" + choice.value + "'\n";
                o.status = 2;
                return o;
            }
            o.status = devices.setDefaultCamera(cameras[*i].id) ? 0 : 1;
            return o;
        }
        case Option::login:
            devices.setLoginItem(loginWanted(valueAfter(args, "--login")));
            // Prints the state read back after the change, not the one asked for, so a switch that
            // did not take shows here while the status stays 0.
            line(o.out, devices.loginItemEnabled() ? "on" : "off");
            return o;
        case Option::help:
            line(o.out, usage());
            return o;
    }
    // Each case above returns, so only a value outside the enum gets here.
    return std::nullopt;
}

}  // namespace CommandLine
}  // namespace mirola
