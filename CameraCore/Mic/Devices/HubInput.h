#pragma once
// The microphone hub's hold on the default input while a phone is busy. The
// hub owns the busy state (a declared session, the camera streaming, sound
// arriving) and hands it in.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Platform/Clock/Clock.h"

namespace mirola {

class DefaultMic;

namespace HubInput {

// What one look found of the hold, as the sound server tells it.
enum class HoldOutcome {
    taken,      // the server's default input is the call microphone
    waiting,    // asked, and the server said yes: its default follows shortly
    refused,    // asked, and the server said no or did not answer
    kept,       // the server said yes a while ago and its default is still another
    chosen,     // since it was asked somebody made another input the default: it stands
    noCallMic,  // no input is the call microphone (yet)
    quitting,   // the app's quit has begun: nothing is held any more
};
const char* describe(HoldOutcome outcome);

// While a phone sends, the call microphone becomes the default input. The
// hold is taken only when the server's default input is the call microphone,
// read back from the server as a program that connects now sees it: a switch
// the server refused, did not answer, or took and then left (a session
// manager that came late and put its own default back) is asked again at the
// next look, until it holds. A default somebody chose meanwhile (another
// input than the one before the ask) stands, as every choice does; one the
// server makes where there was none is no choice, and where the server
// tells a user's choice apart from its own (PipeWire's session manager
// making a default it kept, or a device that came back, the default on its
// own) only a user's choice counts. A choice made while the hold is taken
// stands too, until the phone stops sending: the call microphone published
// anew (the server restarted, the plug-in put back) is not asked for over
// it. While it is not taken the log says why, each cause once per hold (the
// server's inputs not read yet, no call microphone listed yet, a default
// that no new client can read, the server's refusal in its own words or no
// answer, a user's choice it cannot tell yet). One queue only (the hub's
// watchdog).
class DefaultMicHold {
public:
    // How long a yes may take to show in the server's default (PipeWire's
    // session manager makes the default a moment after it is asked).
    static constexpr double answerWithin = 2.0;
    // While the hold is taken and the app's own view of the default still
    // names it, how often a new client reads the default anyway: that view
    // follows what the server tells, but after a restart PipeWire's
    // PulseAudio server may tell a long-lived client nothing more (nor
    // PipeWire a user's choice), and a choice only a new client sees must
    // be seen before "Mirola Mic" is published anew, which forgets what
    // held before. A new connection at every look was most of what a
    // phone's sound cost the app. For as long after a choice is told
    // (DefaultMic::userChoice), every look reads afresh: the default it
    // brings may come a moment later.
    static constexpr double freshEvery = 2.0;

    explicit DefaultMicHold(ClockFn clock = clocks::monotonic());

    // A phone started sending: a new hold, nothing of an earlier one counts.
    void begin();
    // The call microphone was published anew while the phone sends: the
    // hold is asked for again, unless somebody chose another input since
    // the phone started (false then).
    bool again();
    // Looks at the server and asks it again when that is due. Taken and
    // chosen end the hold; anything else wants another look.
    HoldOutcome look(DefaultMic& mic);
    // While the hold is taken: whether somebody has made another input the
    // default since (the call microphone still there, the same one), read
    // as a new client reads it where the app's own view names another
    // input or a choice was told lately, else every freshEvery. True when
    // the server made another input
    // the default on its own: the hold is to be asked for again.
    bool follow(DefaultMic& mic);
    bool chosen() const { return chosen_; }

private:
    void reset();
    HoldOutcome chose(const std::string& name, const std::string& target);

    const ClockFn clock_;
    std::optional<double> askedAt_;          // the last ask the server said yes to
    std::optional<std::string> beforeUID_;   // the real default input when last asked
    std::optional<std::string> beforeName_;  // and its name
    int asks_ = 0;
    // An ask made since the phone started: later asks keep the microphone
    // remembered then, whatever the server made the default meanwhile.
    bool asked_ = false;
    // Why the hold is not taken yet, as said: each cause once (the server's
    // own words for a refusal count apart), until the hold is taken or
    // asked for anew.
    std::set<std::string> said_;
    void sayOnce(const std::string& cause, const std::string& line);
    // The call microphone the server took, as it was then: its id and the
    // sound server's connection; when a new client last read the default,
    // the choices told as of the last look and when their count last moved.
    struct Held {
        uint32_t id = 0;
        uint64_t connection = 0;
        double readAt = 0;
        uint64_t told = 0;
        std::optional<double> toldAt;
    };
    std::optional<Held> held_;
    bool chosen_ = false;  // somebody chose another input since the phone started
};

// While busy, the phone's own microphone gives way as the default to a call
// microphone the user named apart from it.
void enforceInput(DefaultMic& mic, bool busy);

}  // namespace HubInput

}  // namespace mirola
