/*
 * Small value types that hold state and answer questions about it, leaving it to the caller to
 * act. MicRule takes events and shows the result through engineOn() and sends(), while MicWatchdog
 * takes clock readings and returns an action. MicSendPlan derives its answers from two flags.
 * LinkSwitches keeps the user's choices; its linkBegan() is static and changes none of them, so
 * resetting them with linked() is a separate step.
 */
#pragma once
// The phone's decisions around its microphone: when the engine runs and
// sends, when a silent engine is restarted or given up, how sound is sent to
// a host, and the user's camera and microphone switches of a link. Values
// driven by events and clock readings the caller supplies.
#include <limits>
#include <optional>
#include <string>

#include "CameraCore/Phone/MacLinkPolicy.h"

namespace mirola {

// checking runs the engine without sending; waitingForMac keeps the engine off but lets sending
// resume.
enum class MicMode { off, checking, sending, waitingForMac };

enum class MicEvent { userAsked, userStopped, macConnected, macLost, macForgotten, wentBackground, cameForeground, sendingLocked, copyEnded };

struct MicRule {
    MicMode mode = MicMode::off;
    bool hosting = false;
    // Set when losing the Mac turns sending into checking during a copy; it later leads back to
    // waitingForMac instead of off.
    bool keptForCopy = false;

    explicit MicRule(MicMode mode = MicMode::off) : mode(mode) {}

    bool engineOn() const { return mode == MicMode::checking || mode == MicMode::sending; }
    bool sends() const { return mode == MicMode::sending; }
    bool deactivatesSession() const { return !hosting; }

    // Both directions end in off, so leaving hosting does not bring back the earlier mode.
    void setHosting(bool on) {
        hosting = on;
        mode = MicMode::off;
    }
    void handle(MicEvent event, bool macConnected, bool foreground, bool keepingCopy);
};

enum class MicWatchdogAction { none, restart, giveUp };

class MicWatchdog {
public:
    static constexpr double tickEvery = 4;
    // With ticks 4 apart, silence is noticed at the first tick more than 6 after the last buffer,
    // so within about 10.
    static constexpr double quietLimit = 6;
    static constexpr double restartDelay = 0.5;
    static constexpr int maxRestarts = 4;
    static constexpr double provenAfter = 2;

    void interruptionBegan();
    void interruptionEnded(double now);
    void engineOpened(double now);
    // Also clears the restart count, and tick() then asks for nothing until engineOpened() is
    // called.
    void startOver() { *this = MicWatchdog{}; }
    void delivered(double now);
    MicWatchdogAction tick(double now);

    int restarts() const { return restarts_; }
    bool interrupted() const { return interrupted_; }

private:
    int restarts_ = 0;
    // Infinity makes the quiet time negative, so an engine that was never opened does not count as
    // silent.
    double openedAt_ = std::numeric_limits<double>::infinity();
    std::optional<double> firstBuffer_;
    std::optional<double> lastBuffer_;
    bool interrupted_ = false;
};

struct MicSendPlan {
    bool hostTakesH264 = false;
    bool onWiFi = false;

    // The answers below all follow this one, so the clocked behaviours switch on and off together.
    bool clocked() const { return hostTakesH264 && onWiFi; }
    std::optional<double> preferredIOBuffer() const { return clocked() ? std::optional<double>(0.01) : std::nullopt; }
    bool voiceSocket() const { return clocked(); }
    bool shortPackets() const { return clocked(); }
    bool clockExchange() const { return clocked(); }
    bool clockedDatagrams() const { return clocked(); }
};

struct LinkSwitches {
    bool cameraOff = false;
    bool micOff = false;

    void linked() { cameraOff = micOff = false; }
    void setCamera(bool on) { cameraOff = !on; }
    void setMic(bool on) { micOff = !on; }
    bool cameraWanted() const { return !cameraOff; }
    bool micWanted() const { return !micOff; }

    static bool linkBegan(MacLinkState before, MacLinkState now, const std::optional<std::string>& hostBefore,
                          const std::optional<std::string>& hostNow);
};

}  // namespace mirola
