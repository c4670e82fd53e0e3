/*
 * Copies one snapshot of counters and states into a JSON tree, a key per field, and writes the
 * tree out as a single compact text. Optional values go through one helper that makes absent or
 * non-finite ones null, so a reader finds the key there either way. The per-device map becomes a
 * nested object at the end. No lock is taken while the fields are read, so the snapshot must not
 * be changed by another thread during the call.
 */
#include "CameraCore/Camera/CameraStats.h"

#include <cmath>

#include "Platform/Json/Json.h"

namespace mirola {

namespace {

// An empty optional becomes null instead of a missing key. A present value of 0 or false stays as
// it is, so "not known" and "zero" remain distinct for the reader.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
    if (!value) return nullptr;
    // Decided at compile time because std::isfinite does not accept the strings this helper is
    // also used with. A NaN or infinite double, such as an average computed as 0.0 / 0, comes out
    // as null.
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(*value)) return nullptr;
    }
    return *value;
}

}  // namespace

CameraStats::CameraStats() = default;

std::string CameraStats::json() const {
    try {
        nlohmann::json o = nlohmann::json::object();
        o["videoPath"] = videoPath;
        o["frames"] = frames;
        o["bytes"] = bytes;
        o["age"] = age;
        o["connected"] = connected;
        o["lastMount"] = orNull(lastMount);
        o["thermal"] = orNull(thermal);
        o["pressure"] = orNull(pressure);
        o["decodes"] = decodes;
        o["decodeFailures"] = decodeFailures;
        o["decodeMs"] = orNull(decodeMs);
        o["decodeMsAvg"] = orNull(decodeMsAvg);
        o["enqueued"] = enqueued;
        o["dropped"] = dropped;
        o["overwritten"] = overwritten;
        o["rejectedOversize"] = rejectedOversize;
        o["rejectedUnpaired"] = rejectedUnpaired;
        o["rejectedMalformed"] = rejectedMalformed;
        o["truncatedBodies"] = truncatedBodies;
        o["idleDrops"] = idleDrops;
        o["listenerStarts"] = listenerStarts;
        o["sinkRunning"] = sinkRunning;
        o["sinkBound"] = sinkBound;
        o["sinkBinds"] = sinkBinds;
        o["sinkDeviceID"] = orNull(sinkDeviceID);
        o["sinkStartStatus"] = orNull(sinkStartStatus);
        o["deviceListed"] = deviceListed;
        o["authorization"] = authorization;
        o["runningSomewhere"] = orNull(runningSomewhere);
        o["watchers"] = orNull(watchers);
        o["watcherState"] = watcherState;
        o["heartbeat"] = orNull(heartbeat);
        o["feed"] = feed;
        o["activity"] = activity;
        o["passThrough"] = passThrough;
        o["activation"] = activation;
        o["activationError"] = orNull(activationError);
        o["sourceSize"] = orNull(sourceSize);
        o["portraitDeviceListed"] = portraitDeviceListed;
        o["portraitWatchers"] = orNull(portraitWatchers);
        o["portraitWatcherState"] = portraitWatcherState;
        o["portraitHeartbeat"] = orNull(portraitHeartbeat);
        o["portraitSinkRunning"] = portraitSinkRunning;
        o["portraitSinkBound"] = portraitSinkBound;
        o["portraitSinkBinds"] = portraitSinkBinds;
        o["portraitSinkDeviceID"] = orNull(portraitSinkDeviceID);
        o["portraitSinkStartStatus"] = orNull(portraitSinkStartStatus);
        o["portraitFeed"] = portraitFeed;
        o["portraitDecodes"] = portraitDecodes;
        o["portraitDecodeFailures"] = portraitDecodeFailures;
        o["portraitDecodeMs"] = orNull(portraitDecodeMs);
        o["portraitDecodeMsAvg"] = orNull(portraitDecodeMsAvg);
        o["portraitEnqueued"] = portraitEnqueued;
        o["portraitDropped"] = portraitDropped;
        o["portraitSourceSize"] = orNull(portraitSourceSize);
        o["vantry"] = vantry;
        // Made an object up front, so that no devices gives {} and not null.
        nlohmann::json devs = nlohmann::json::object();
        // A braced list of pairs that each begin with a string becomes an object, so a device with
        // 12 frames last seen 3 s ago gives {"frames":12,"age":3} under its id.
        for (const auto& [id, d] : devices) devs[id] = {{"frames", d.frames}, {"age", d.age}};
        o["devices"] = std::move(devs);
        return json::compact(o);
    } catch (...) {
        // Texts that are not UTF-8 (a phone's thermal word, a device id) must
        // not take the whole answer down with them.
        return "{}";
    }
}

}  // namespace mirola
