#pragma once
// The app's executable doubles as a small command-line tool: one option does
// one device job, prints a short answer and exits without starting any
// service; no recognised option starts the app.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

struct DeviceEntry {
    uint32_t id = 0;
    std::string name;
    std::string uid;
};

// What putting the remembered microphone back did.
enum class RestoreResult { moved, nothing, failed };

// The devices and switches the command line acts on.
class CommandLineDevices {
public:
    virtual ~CommandLineDevices() = default;
    virtual std::string statusJSON() = 0;
    virtual std::vector<DeviceEntry> cameras() = 0;
    virtual std::vector<DeviceEntry> inputs() = 0;
    virtual std::optional<uint32_t> defaultInputID() = 0;
    virtual bool setDefaultInput(uint32_t id) = 0;
    virtual bool setDefaultCamera(uint32_t id) = 0;
    virtual bool useIPhone() = 0;
    virtual RestoreResult restoreMic() = 0;
    virtual void setLoginItem(bool on) = 0;
    virtual bool loginItemEnabled() = 0;
};

// Unicode case-insensitive containment (full case folding).
bool containsIgnoringCase(std::string_view text, std::string_view part);

namespace CommandLine {

enum class Option { status, list, use, revert, mic, camera, login, help, none };

struct Choice {
    Option option = Option::none;
    std::string value;  // mic and camera: the name or UID
};

// The first option in the fixed order that applies, wherever it stands.
Choice choose(const std::vector<std::string>& args);
// The argument after the first one equal to option; none when absent or last.
std::optional<std::string> valueAfter(const std::vector<std::string>& args, std::string_view option);
// On unless the value is exactly "off".
bool loginWanted(const std::optional<std::string>& value);
// The first exact UID, else the first name containing value (any case).
std::optional<size_t> match(const std::vector<DeviceEntry>& devices, std::string_view value);
std::string_view usage();

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// None: no option applies, start the app.
std::optional<Outcome> run(const std::vector<std::string>& args, CommandLineDevices& devices);

}  // namespace CommandLine
}  // namespace mirola
