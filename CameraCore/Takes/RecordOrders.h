#pragma once
// Orders to Wi-Fi phones to record their own copies of a take, carried in the
// answers to their heartbeats, and the states they report back; the book the
// recorder and the command server share; the camera numbers and tile names
// of the recording devices.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CameraCore/Takes/TakeFolders.h"

namespace mirola {

// The recording mark of one device tile.
enum class TileMark { none, rec, noPhoneCopy, phoneFull, phoneFailed };

enum class PhoneRecordState { recording, stopped, noSpace, failed };

namespace PhoneRecordStates {
inline constexpr std::string_view headerName = "X-Mirola-Record-State";
const char* rawValue(PhoneRecordState state);
// "<take id>;<state>": the take id as sent, or none.
std::optional<std::pair<std::string, PhoneRecordState>> parse(std::string_view value);
std::string header(const std::string& take, PhoneRecordState state);  // phone side
}  // namespace PhoneRecordStates

struct RecordOrder {
    static constexpr std::string_view headerName = "X-Mirola-Record";
    static constexpr size_t maxNameLength = 40;

    std::string take;
    uint64_t startMicros = 0;
    bool stop = false;
    std::optional<std::string> name;

    std::string header() const;
    static std::optional<RecordOrder> parse(std::string_view value);  // phone side
    bool operator==(const RecordOrder&) const = default;
};

struct RecordDesk {
    static constexpr double stateGraceSeconds = 3.0;
    static constexpr double stopGiveUpSeconds = 30.0;
    static constexpr int warnUnderMinutes = 10;

    // Whole minutes the free bytes hold at the take settings' byte rates; the
    // largest number when the take records nothing.
    static int64_t roomMinutes(int64_t freeBytes, RecordChoice choice, int cameras);

    struct Link {
        bool onWiFi = false;
        bool seated = false;
    };

    std::string take;
    uint64_t startMicros = 0;
    RecordChoice choice = RecordChoice::programAndCameras;
    std::map<std::string, double> orderedAt;
    std::map<std::string, PhoneRecordState> states;
    std::map<std::string, Link> links;
    std::optional<double> stoppedAt;

    RecordDesk(std::string take, uint64_t startMicros, RecordChoice choice)
        : take(std::move(take)), startMicros(startMicros), choice(choice) {}

    std::optional<RecordOrder> order(const std::string& device, const std::optional<std::string>& name, bool onWiFi,
                                     bool seated, double now);
    void heard(std::string_view value, const std::string& device);
    void stop(double now);
    bool stillStopping(double now) const;
    TileMark mark(const std::string& device, double now) const;
};

struct RecorderSeat {
    int number = 0;
    std::string tile;
    bool operator==(const RecorderSeat&) const = default;

    using Tiles = std::vector<std::pair<std::string, std::string>>;  // (device id, name) in window order
    using NameSource = std::function<std::optional<std::string>(const std::string&)>;
    using Seats = std::map<std::string, RecorderSeat>;

    // A device on the n-th tile records as camera n with that tile's name;
    // others take the smallest number no tile and no reserved seat uses.
    static Seats assign(const std::vector<std::string>& devices, const Tiles& tiles, const std::set<int>& reserved,
                        const NameSource& name);
};

// Seats that outlive a drop-out of less than 30 s.
class RecorderSeating {
public:
    static constexpr double grace = 30.0;
    const RecorderSeat::Seats& seats() const { return seats_; }
    RecorderSeat::Seats update(const std::vector<std::string>& seated, const RecorderSeat::Tiles& tiles,
                               const RecorderSeat::NameSource& name, double now);

private:
    RecorderSeat::Seats seats_;
    std::map<std::string, double> lastSeen_;
};

// Shared by the recorder (main thread), the command server's queue and the
// picture taps; one lock, held only while its own fields change.
class RecorderBook {
public:
    static RecorderBook& shared();

    void begin(std::optional<RecordDesk> desk);
    void stop(double now);
    void seat(RecorderSeat::Seats seats);
    bool isSeated(const std::string& device) const;
    std::optional<RecordOrder> order(const std::string& device, bool onWiFi, double now);
    void heard(std::string_view value, const std::string& device, double now);
    std::vector<std::pair<std::string, std::string>> heartbeatHeaders(const std::optional<std::string>& device,
                                                                      bool onWiFi,
                                                                      const std::optional<std::string>& state,
                                                                      double now);
    std::map<std::string, TileMark> marks(const std::vector<std::string>& devices, double now);
    // No take is booked, nor one whose phones are still told to stop.
    bool idle() const;

    static uint64_t micros(double seconds);

private:
    mutable std::mutex lock_;
    std::optional<RecordDesk> desk_;
    bool deskStopped_ = false;
    RecorderSeat::Seats seated_;
};

}  // namespace mirola
