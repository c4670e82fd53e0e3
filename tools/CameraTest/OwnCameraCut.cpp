/*
 * Makes the remote desk show one phone's camera alone, and can put the earlier view back. cut
 * reads the desk's state as a baseline, then posts pictures and looks at the desk in turn until
 * the named camera is listed, asks for the cut, and returns an object only when a later look shows
 * that camera on. Errors travel as text: as the variant's string from cut, and from restore as a
 * string that is empty on success.
 */
#include "tools/CameraTest/OwnCameraCut.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "tools/Phone/PhoneHTTP.h"

namespace mirola {

namespace {

constexpr double stateLookInterval = 0.25;  // the desk's own poll

phonetool::HTTPAnswer ask(const OwnCameraCut::Setup& s, const std::string& method, const std::string& path) {
    return phonetool::exchange(s.post.host, s.commandPort, method, path, {{"X-Mirola-Token", s.post.token}},
                               s.post.timeoutSeconds);
}

// Shared by looks and acts: both are answered with a state in JSON, and a failure at any stage
// becomes a text for the user.
std::variant<RemoteState, std::string> read(const phonetool::HTTPAnswer& answer) {
    if (answer.status == 0) return "no answer from the command port: " + answer.error;
    if (answer.status != 200) return "the command port answered " + std::to_string(answer.status);
    auto state = RemoteState::fromJSON(answer.body);
    if (!state) return std::string("the remote desk's answer is not a state");
    return *state;
}

std::variant<RemoteState, std::string> deskState(const OwnCameraCut::Setup& s) {
    return read(ask(s, "GET", std::string(RemoteWire::statePath)));
}

// A refusal comes with status 200 and is told by ok in the state, so it is checked after read has
// passed the answer.
std::string act(const OwnCameraCut::Setup& s, const RemoteAct& what) {
    auto reply = read(ask(s, "POST", RemoteWire::path(what)));
    if (auto* error = std::get_if<std::string>(&reply)) return *error;
    const auto& state = std::get<RemoteState>(reply);
    if (state.ok == false) return "the remote desk refused: " + state.why.value_or("no reason given");
    return {};
}

// Mid grey: no strip for anyone to read, so none of it is measured.
std::optional<std::vector<uint8_t>> plainPicture(int64_t width, int64_t height) {
    // Four bytes per pixel, all 128: 1280 by 720 takes 3,686,400 bytes. The fourth byte is ignored
    // by the JPEG encoder.
    const std::vector<uint8_t> grey(static_cast<size_t>(width * height * 4), 128);
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) return std::nullopt;
    // A null pointer with size 0 lets TurboJPEG allocate the output itself, which is why tjFree
    // must release it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle.get(), grey.data(), static_cast<int>(width), static_cast<int>(width * 4),
                                   static_cast<int>(height), TJPF_RGBA, &out, &size, TJSAMP_420, 80, 0);
    // Taken over before the result is checked, so the buffer is also freed when compression failed
    // halfway.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
    if (failed != 0 || out == nullptr || size == 0) return std::nullopt;
    return std::vector<uint8_t>(out, out + size);
}

}  // namespace

// With one camera of the name, that one is taken, even if it was listed before. With several,
// exactly one must be new: if before lists camera 3 as "Desk" and now lists 3 and 5 as "Desk", the
// answer is 5. If none or two are new, camera stays empty while named still tells how many there
// were.
OwnCamera::Found OwnCamera::find(const std::string& name, const RemoteState& before, const RemoteState& now) {
    Found found;
    std::vector<int64_t> joined;
    for (const auto& camera : now.cameras) {
        if (camera.name != name) continue;
        ++found.named;
        // Number and name must both match, so a camera that took this name since the baseline
        // counts as new.
        const bool known = std::any_of(before.cameras.begin(), before.cameras.end(), [&](const RemoteState::Camera& b) {
            return b.n == camera.n && b.name == camera.name;
        });
        if (!known) joined.push_back(camera.n);
        if (found.named == 1) found.camera = camera.n;
    }
    if (found.named > 1) found.camera = joined.size() == 1 ? std::optional(joined.front()) : std::nullopt;
    return found;
}

std::variant<OwnCameraCut, std::string> OwnCameraCut::cut(const Setup& setup) {
    auto first = deskState(setup);
    if (auto* error = std::get_if<std::string>(&first)) return *error;
    // The baseline is read before the first picture is posted, so this phone's own joining shows
    // up as a difference; its on value is what restore goes back to.
    const RemoteState before = std::get<RemoteState>(first);
    const auto picture = plainPicture(setup.width, setup.height);
    if (!picture) return std::string("a plain picture could not be made");

    FramePoster poster(setup.post);
    const double start = clocks::uptime();
    const double end = start + setup.joinSeconds;
    // 10 fps gives 0.1 s between pictures; a rate of zero or less falls back to the same 0.1 s
    // instead of dividing by zero.
    const double spacing = setup.fps > 0 ? 1 / setup.fps : 0.1;
    // Zero makes the first look due right after the first picture.
    double nextLook = 0;
    std::optional<int64_t> camera;
    OwnCamera::Found found;
    RemoteState now = before;
    // The phone keeps sending while it waits for its camera to join and for
    // the cut to show, or it would leave the program again.
    while (clocks::uptime() < end) {
        const auto posted = poster.post(*picture, 0, static_cast<uint64_t>(CameraClock::now() * 1e6));
        if (posted.status != 200) return "the frame port refused a picture: " + posted.error;
        if (clocks::uptime() >= nextLook) {
            // Counted from the present, not from the last due time, so slow passes do not cause a
            // burst of looks. At 10 fps about every third picture is followed by one.
            nextLook = clocks::uptime() + stateLookInterval;
            auto looked = deskState(setup);
            if (auto* error = std::get_if<std::string>(&looked)) return *error;
            now = std::get<RemoteState>(looked);
            if (!camera) {
                found = OwnCamera::find(setup.phoneName, before, now);
                camera = found.camera;
                if (camera) {
                    // Sent once: camera is set by now, so later looks only wait for the cut to
                    // show.
                    if (auto error = act(setup, RemoteAct::cut(*camera)); !error.empty()) return error;
                }
            } else if (now.on == *camera) {
                // Reached only on a look after the one that sent the cut, so the desk itself has
                // confirmed it.
                return OwnCameraCut(setup, *camera, before.on);
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(spacing));
    }
    // Time ran out. The three endings differ: several cameras share the name, none has it, or the
    // cut was accepted but never seen. found and now hold the last look.
    if (!camera && found.named > 1) {
        return std::to_string(found.named) + " cameras of the program are named \"" + setup.phoneName +
               "\": pair this phone under a name of its own";
    }
    if (!camera) {
        std::string names;
        for (const auto& c : now.cameras) names += (names.empty() ? "" : ", ") + ("\"" + c.name + "\"");
        return "no camera of the program is named \"" + setup.phoneName + "\" (" +
               (names.empty() ? std::string("none listed") : "listed: " + names) + ")";
    }
    return "the program did not cut to camera " + std::to_string(*camera);
}

// The class has no destructor that does this, so the caller must call it when the test is over.
std::string OwnCameraCut::restore() const {
    return act(setup_, before_ > 0 ? RemoteAct::cut(before_) : RemoteAct::all());
}

}  // namespace mirola
