/*
 * Reads and sets properties on the camera bus and turns the answers into plain values. Reads check
 * that the bus reported success and that the value has the expected type, and anything else
 * becomes an empty list or no value. No device data is kept between calls, so each answer shows
 * the bus as it is at that moment, and two calls in a row may differ.
 */
#include "CameraCore/Camera/CameraHAL.h"

#include "Platform/MediaIO/CameraBus.h"
#include "Shared/CameraContract.h"

namespace mirola {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes are compared as
// they stand.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// Comparing the lengths first spares the two lowered copies when the strings cannot match anyway.
bool equalIgnoringCase(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

mediaio::PropertyAddress global(uint32_t selector) { return mediaio::PropertyAddress{selector}; }

}  // namespace

CameraHAL::CameraHAL() : system_(mediaio::CameraBus::shared()) {}

CameraHAL::CameraHAL(mediaio::CameraSystemRef system) : system_(std::move(system)) {}

std::vector<CameraDevice> CameraHAL::all() const {
    std::vector<CameraDevice> out;
    if (!system_) return out;
    auto ids = system_->getProperty(mediaio::systemObject, global(mediaio::selector::devices));
    auto* list = std::get_if<std::vector<uint32_t>>(&ids.value);
    if (!ids.ok() || list == nullptr) return out;
    for (uint32_t id : *list) {
        // A device whose name or UID cannot be read stays in the list with an empty string, so one
        // bad property does not hide a camera.
        out.push_back(CameraDevice{id, readString(id, mediaio::selector::name).value_or(""),
                                   readString(id, mediaio::selector::uid).value_or("")});
    }
    return out;
}

std::optional<CameraDevice> CameraHAL::camera(std::string_view uid, const std::vector<CameraDevice>& in) {
    for (const auto& d : in) {
        if (equalIgnoringCase(d.uid, uid)) return d;
    }
    return std::nullopt;
}

uint32_t CameraHAL::defaultID() const {
    return readUInt32(mediaio::systemObject, mediaio::selector::defaultDevice).value_or(0);
}

std::string CameraHAL::defaultName() const {
    const uint32_t id = defaultID();
    for (const auto& d : all()) {
        // 0 is what defaultID() gives when the read fails, so an id of 0 must not match a listed
        // device.
        if (d.id == id && id != 0) return d.name;
    }
    return "none";
}

bool CameraHAL::setDefault(uint32_t id) const {
    if (!system_) return false;
    return system_->setProperty(mediaio::systemObject, global(mediaio::selector::defaultDevice), int64_t(id)) ==
           mediaio::status::ok;
}

std::optional<CameraDevice> CameraHAL::phoneCamera() const { return camera(CameraContract::deviceUID, all()); }

std::optional<std::string> CameraHAL::readString(uint32_t object, uint32_t selector) const {
    if (!system_ || !system_->hasProperty(object, global(selector))) return std::nullopt;
    return readKnownString(object, selector);
}

std::optional<std::string> CameraHAL::readKnownString(uint32_t object, uint32_t selector) const {
    if (!system_) return std::nullopt;
    auto r = system_->getProperty(object, global(selector));
    auto* s = std::get_if<std::string>(&r.value);
    if (!r.ok() || s == nullptr) return std::nullopt;
    return *s;
}

std::optional<uint32_t> CameraHAL::readUInt32(uint32_t object, uint32_t selector) const {
    if (!system_) return std::nullopt;
    auto r = system_->getProperty(object, global(selector));
    auto* v = std::get_if<int64_t>(&r.value);
    // The bus hands numbers over as int64_t, so the range is checked before narrowing. Without
    // that, -1 would come out as 4294967295.
    if (!r.ok() || v == nullptr || *v < 0 || *v > int64_t(UINT32_MAX)) return std::nullopt;
    return uint32_t(*v);
}

std::optional<bool> CameraHAL::isRunningSomewhere(uint32_t device) const {
    // No value means that the device cannot tell, which callers can keep apart from a plain false.
    if (!system_ || !system_->hasProperty(device, global(mediaio::selector::runningSomewhere))) return std::nullopt;
    auto v = readUInt32(device, mediaio::selector::runningSomewhere);
    if (!v) return std::nullopt;
    return *v != 0;
}

std::vector<uint32_t> CameraHAL::streams(uint32_t device) const {
    if (!system_) return {};
    auto r = system_->getProperty(device, global(mediaio::selector::streams));
    auto* list = std::get_if<std::vector<uint32_t>>(&r.value);
    if (!r.ok() || list == nullptr) return {};
    return *list;
}

std::optional<uint32_t> CameraHAL::streamDirection(uint32_t stream) const {
    if (!system_ || !system_->hasProperty(stream, global(mediaio::selector::direction))) return std::nullopt;
    return readUInt32(stream, mediaio::selector::direction);
}

}  // namespace mirola
