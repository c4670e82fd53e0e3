/*
 * Defines the report as plain value structs, one for each kind of JSON object, with member-wise
 * equality so that reports can be compared whole. The member types carry the JSON rule: a
 * std::optional member may be null or missing when read, while any other member must be present.
 * json() and decode() work on text, and the toJSON and fromJSON functions do the same for single
 * records on JSON trees. Only nlohmann's forward declarations are included, so code that handles
 * JSON values itself needs the full header. A new field has to be added to its struct, its toJSON
 * and its fromJSON together.
 */
#pragma once
// The result of one end-to-end camera test run as one JSON document
// (schema 1): what the frames measured, filled by CamTestAccumulator, and
// what the driver found about the device, filled by the driver.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CameraCore/TestKit/FrameAnalysis.h"

namespace mirola {

// Only found has to be present when read; {"found": false} alone is a complete device.
struct CamTestDevice {
    std::optional<std::string> name;
    std::optional<std::string> uniqueID;
    bool found = false;
    friend bool operator==(const CamTestDevice&, const CamTestDevice&) = default;
};

// Every member is required, so one incomplete entry in formats makes the whole report fail to
// decode.
struct CamTestFormat {
    int64_t width = 0;
    int64_t height = 0;
    std::string fourcc;
    double minFps = 0;
    double maxFps = 0;
    friend bool operator==(const CamTestFormat&, const CamTestFormat&) = default;
};

struct CamTestSize {
    int64_t width = 0;
    int64_t height = 0;
    friend bool operator==(const CamTestSize&, const CamTestSize&) = default;
};

// With all three members optional, {} is valid input. An attachments object full of nulls is still
// different from a report whose attachments is itself null.
struct CamTestAttachments {
    std::optional<std::string> primaries;
    std::optional<std::string> transfer;
    std::optional<std::string> matrix;
    friend bool operator==(const CamTestAttachments&, const CamTestAttachments&) = default;
};

struct CamTestEndToEnd {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
    friend bool operator==(const CamTestEndToEnd&, const CamTestEndToEnd&) = default;
};

struct CamTestQuadrants {
    // Empty until set. Decoding accepts any string here and does not check it against these three.
    std::string result;  // "pass", "fail" or "na"
    int64_t checked = 0;
    int64_t failed = 0;
    friend bool operator==(const CamTestQuadrants&, const CamTestQuadrants&) = default;
};

// Holds one counter for each frame class; count() raises exactly the one that matches.
struct CamTestClasses {
    int64_t strip = 0;
    int64_t fakesink = 0;
    int64_t block = 0;
    int64_t placeholder = 0;
    int64_t card = 0;
    int64_t other = 0;
    void count(FrameClass frameClass);
    friend bool operator==(const CamTestClasses&, const CamTestClasses&) = default;
};

struct CamTestTimelineEntry {
    double epochMs = 0;
    // The default only matters for entries built in code; decoding requires the key and a known
    // name.
    FrameClass frameClass = FrameClass::other;
    friend bool operator==(const CamTestTimelineEntry&, const CamTestTimelineEntry&) = default;
};

struct CamTestStateEntry {
    double epochMs = 0;
    std::optional<std::string> raw;
    bool readable = false;
    std::optional<int64_t> watchers;
    std::optional<int64_t> sinkClients;
    // Unsigned, unlike the other counts, so the full 64-bit range survives a round trip.
    std::optional<uint64_t> heartbeat;
    friend bool operator==(const CamTestStateEntry&, const CamTestStateEntry&) = default;
};

// A default-constructed report is already complete: json() writes it with nulls for the optional
// members, and decode() gives back an equal report.
struct CamTestReport {
    int64_t schema = 1;
    int64_t seconds = 0;
    std::optional<std::string> error;
    std::optional<std::string> authorization;
    std::optional<CamTestDevice> device;
    std::optional<std::vector<CamTestFormat>> formats;
    std::optional<CamTestSize> size;
    std::optional<std::string> pixelFormat;
    std::optional<CamTestAttachments> attachments;
    int64_t deliveredFrames = 0;
    std::optional<double> deliveredFps;
    std::optional<double> largestGapMs;
    int64_t gapsOver100ms = 0;
    int64_t ptsBackwardsCount = 0;
    int64_t distinctFrames = 0;
    std::optional<std::string> distinctBy;
    std::optional<double> distinctFps;
    // An empty list and an absent one are different values: the first is written as [], the second
    // as null.
    std::optional<std::vector<double>> distinctFpsWindows60s;
    std::optional<double> distinctFpsMinWindow60s;
    int64_t sequenceGaps = 0;
    int64_t stripFrames = 0;
    int64_t stripMismatches = 0;
    std::optional<int64_t> patchErrorMax;
    std::optional<double> patchErrorMean;
    std::optional<CamTestEndToEnd> endToEndMs;
    CamTestQuadrants quadrants;
    std::optional<double> firstFrameMs;
    std::optional<double> firstLiveMs;
    std::optional<double> firstStripAgeMs;
    std::optional<double> placeholderMatch;
    std::optional<std::vector<int64_t>> blockIndicesSeen;
    std::optional<double> blockMaxFreezeMs;
    CamTestClasses classes;
    std::optional<std::vector<CamTestTimelineEntry>> timeline;
    std::optional<std::vector<CamTestStateEntry>> state;
    std::optional<std::vector<std::string>> snapshots;
    // Counts by free-form string key, so unlike the other objects its keys are not fixed.
    std::map<std::string, int64_t> contentRects;

    // The schema member above has its own literal 1, so change both together.
    static constexpr int64_t currentSchema = 1;
    // Counts the top-level keys only, not those of nested records. Raise it when toJSON for the
    // report gains a key.
    static constexpr size_t keyCount = 37;

    // Compact JSON, keys sorted, every key written (absent values as null);
    // empty when a number cannot be written (not finite).
    std::string json() const;
    // None for text that is not a report: bad JSON, a missing required key,
    // a wrong type or an unknown frame class.
    static std::optional<CamTestReport> decode(std::string_view json);
};

// Each record to and from its JSON object (decoding as strict as the report's).
nlohmann::json toJSON(const CamTestDevice& v);
nlohmann::json toJSON(const CamTestFormat& v);
nlohmann::json toJSON(const CamTestSize& v);
nlohmann::json toJSON(const CamTestAttachments& v);
nlohmann::json toJSON(const CamTestEndToEnd& v);
nlohmann::json toJSON(const CamTestQuadrants& v);
nlohmann::json toJSON(const CamTestClasses& v);
nlohmann::json toJSON(const CamTestTimelineEntry& v);
nlohmann::json toJSON(const CamTestStateEntry& v);
nlohmann::json toJSON(const CamTestReport& v);

// Has no general definition: only the types specialised below can be decoded. Declaring the
// specialisations here lets any caller use them before their definitions are seen.
template <typename T>
std::optional<T> fromJSON(const nlohmann::json& j);
template <> std::optional<CamTestDevice> fromJSON<CamTestDevice>(const nlohmann::json& j);
template <> std::optional<CamTestFormat> fromJSON<CamTestFormat>(const nlohmann::json& j);
template <> std::optional<CamTestSize> fromJSON<CamTestSize>(const nlohmann::json& j);
template <> std::optional<CamTestAttachments> fromJSON<CamTestAttachments>(const nlohmann::json& j);
template <> std::optional<CamTestEndToEnd> fromJSON<CamTestEndToEnd>(const nlohmann::json& j);
template <> std::optional<CamTestQuadrants> fromJSON<CamTestQuadrants>(const nlohmann::json& j);
template <> std::optional<CamTestClasses> fromJSON<CamTestClasses>(const nlohmann::json& j);
template <> std::optional<CamTestTimelineEntry> fromJSON<CamTestTimelineEntry>(const nlohmann::json& j);
template <> std::optional<CamTestStateEntry> fromJSON<CamTestStateEntry>(const nlohmann::json& j);
template <> std::optional<CamTestReport> fromJSON<CamTestReport>(const nlohmann::json& j);

}  // namespace mirola
