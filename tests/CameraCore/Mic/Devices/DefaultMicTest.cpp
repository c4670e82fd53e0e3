#include "CameraCore/Mic/Devices/DefaultMic.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "CameraCore/Mic/Devices/HubInput.h"
#include "DeviceFixture.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

using Fixture = testing::DeviceFixture;

class DefaultMicTest : public Fixture {
protected:
    void SetUp() override { addStandardDevices(); }
    // Afresh: AirPods the user's microphone, "Mirola Mic" held over them.
    void holdOverAirPods() {
        reset();
        addStandardDevices();
        sys_->addDevice({airpods, "AirPods", "airpods-uid", 1, 0});
        sys_->userSetDefault(AudioScope::input, airpods);
        ASSERT_TRUE(mic_->hold(input(mirola)));
    }
};

TEST_F(DefaultMicTest, HoldRemembersTheRealMicAcrossLaunches) {
    sys_->userSetDefault(AudioScope::input, macbook);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(defaults_->string("defaultMicReal"), "BuiltInMicrophoneDevice");
    EXPECT_EQ(defaults_->string("defaultMicHeld"), "ex.mirola.mic.device");

    // Holding what already is the default changes nothing.
    const auto changes = sys_->defaultChanges(AudioScope::input);
    EXPECT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(sys_->defaultChanges(AudioScope::input), changes);

    // A later run still knows what to give back.
    DefaultMic again(AudioHAL(sys_), *defaults_);
    EXPECT_EQ(again.handover(), mic_->handover());
    log::CaptureLines lines;
    EXPECT_EQ(again.giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_TRUE(lines.contains("Mirola mic: default input back on MacBook Pro Microphone"));
    EXPECT_FALSE(defaults_->contains("defaultMicReal"));
    EXPECT_FALSE(defaults_->contains("defaultMicHeld"));
}

TEST_F(DefaultMicTest, PhoneAndProductDevicesAreNeverRememberedAsReal) {
    sys_->addDevice({phoneNamed, "Ana’s iPhone Microphone", "iphone-mic-uid", 1, 0});
    sys_->userSetDefault(AudioScope::input, phoneNamed);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(mic_->handover(), (MicHandover{std::nullopt, "ex.mirola.mic.device"}));

    // Handing to the phone's own microphone (`mirola --use`) remembers a real
    // microphone and holds nothing.
    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->handToIPhone(input(mirola)));
    EXPECT_EQ(mic_->handover(), (MicHandover{"usb-audio-uid", std::nullopt}));
    EXPECT_EQ(mic_->restore(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
}

TEST_F(DefaultMicTest, GiveBackCases) {
    struct Case {
        const char* what;
        uint32_t defaultAtStop;  // 0: no default
        std::vector<uint32_t> unplugged;
        MicRestore outcome;
        std::optional<uint32_t> inputAfter;
        bool stillHeld;
    } cases[] = {
        {"held device still default", mirola, {}, MicRestore::moved, airpods, false},
        {"user picked another mic", usb, {}, MicRestore::nothingToRestore, usb, false},
        // No default reads as nothing decided (below).
        {"no default at all", 0, {}, MicRestore::nothingToRestore, std::nullopt, true},
        {"remembered mic unplugged: built-in preferred", mirola, {airpods}, MicRestore::moved, macbook, false},
        {"nothing real left: keep waiting", mirola, {airpods, usb, macbook}, MicRestore::nothingToRestore, mirola,
         true},
        // Our own microphone was withdrawn (a quit, a restart) and the server
        // fell back: not the user's choice, so nothing is forgotten.
        {"held microphone gone", usb, {mirola}, MicRestore::nothingToRestore, usb, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        holdOverAirPods();
        for (auto id : c.unplugged) sys_->removeDevice(id);
        sys_->userSetDefault(AudioScope::input,
                             c.defaultAtStop ? std::optional<uint32_t>(c.defaultAtStop) : std::nullopt);
        EXPECT_EQ(mic_->giveBack(), c.outcome);
        EXPECT_EQ(defaultInput(), c.inputAfter);
        EXPECT_EQ(mic_->handover().heldUID.has_value(), c.stillHeld);
        EXPECT_EQ(defaults_->contains("defaultMicHeld"), c.stillHeld);
    }
}

// A run that ended while holding (killed, or its microphone withdrawn
// first): the next one finds the held microphone gone, then back as the
// default when the server restores it, and gives the remembered one back.
TEST_F(DefaultMicTest, AHoldOfAnEarlierRunIsGivenBackWhenItsMicrophoneReturns) {
    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    sys_->removeDevice(mirola);
    sys_->userSetDefault(AudioScope::input, macbook);

    DefaultMic next(AudioHAL(sys_), *defaults_);
    next.noteStartDefault();
    EXPECT_EQ(next.giveBack(), MicRestore::nothingToRestore);
    sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
    sys_->userSetDefault(AudioScope::input, mirola);
    log::CaptureLines lines;
    EXPECT_EQ(next.giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
    EXPECT_TRUE(lines.contains("Mirola mic: default input back on USB Audio Device"));
    EXPECT_EQ(next.handover(), MicHandover{});
}

// An earlier run's microphone, held when it was killed, goes (and comes back)
// while the next run's give-back reads the server: the default fallen back
// beside a list that still had it is the server's move, not the user's
// choice, and the microphone from before comes back all the same.
TEST_F(DefaultMicTest, AHeldMicrophoneThatGoesWhileTheServerIsReadIsNoChoice) {
    struct Case {
        const char* what;
        bool backBeforeTheList;
    } cases[] = {{"gone while read", false}, {"gone and back while read", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        sys_->userSetDefault(AudioScope::input, usb);
        ASSERT_TRUE(mic_->hold(input(mirola)));

        DefaultMic next(AudioHAL(sys_), *defaults_);
        const auto back = [&] {
            sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
            sys_->userSetDefault(AudioScope::input, mirola);
        };
        sys_->beforeNextDefaultRead([&] {
            sys_->removeDevice(mirola);
            sys_->userSetDefault(AudioScope::input, macbook);
            if (c.backBeforeTheList) sys_->beforeNextListRead(back);
        });
        if (!c.backBeforeTheList) {
            EXPECT_EQ(next.giveBack(), MicRestore::nothingToRestore);
            ASSERT_TRUE(next.handover().heldUID.has_value()) << "the microphone from before was forgotten";
            back();
        }
        EXPECT_EQ(next.giveBack(), MicRestore::moved);
        EXPECT_EQ(defaultInput(), usb);
    }
}

// A default input that cannot be read at a moment decides nothing: the
// server naming none (PipeWire's PulseAudio server while its session
// manager is away), or only the app's own view answering, which may be
// behind, with another input than the held one. The held and the
// remembered microphone stay, the give-back is owed (and said once), and it
// is done once the default reads again. The app's own view naming the held
// one is enough to move off it.
TEST_F(DefaultMicTest, ADefaultThatCannotBeReadDecidesNothing) {
    struct Case {
        const char* what;
        std::function<void()> unreadable, readable;
    };
    const Case cases[] = {
        {"the server names none", [&] { sys_->userSetDefault(AudioScope::input, std::nullopt); },
         [&] { sys_->userSetDefault(AudioScope::input, mirola); }},
        {"only the app's view answers, kept on another input",
         [&] {
             sys_->userSetDefault(AudioScope::input, usb);
             sys_->keepViewBehind(true);
             sys_->userSetDefault(AudioScope::input, mirola);
             sys_->setNewClientsUnanswered(true);
         },
         [&] { sys_->setNewClientsUnanswered(false); }},
        {"only the app's view answers, naming the held one", [&] { sys_->setNewClientsUnanswered(true); }, nullptr},
    };
    const MicHandover held{"airpods-uid", "ex.mirola.mic.device"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        holdOverAirPods();
        c.unreadable();
        if (c.readable) {
            log::CaptureLines lines;
            EXPECT_EQ(mic_->giveBack(), MicRestore::nothingToRestore);
            EXPECT_EQ(mic_->phoneGone(), MicRestore::nothingToRestore);
            EXPECT_EQ(mic_->giveBack(), MicRestore::nothingToRestore);
            EXPECT_EQ(mic_->handover(), held);
            EXPECT_TRUE(mic_->giveBackWaits());
            EXPECT_EQ(lines.count("the sound server's default input cannot be read now"), 1u);
            c.readable();
        }
        EXPECT_EQ(mic_->giveBack(), MicRestore::moved);
        sys_->keepViewBehind(false);
        EXPECT_EQ(defaultInput(), airpods);
        EXPECT_EQ(mic_->handover(), MicHandover{});
        EXPECT_FALSE(mic_->giveBackWaits());
    }
}

// Once the quit has begun nothing takes the default input, however a phone
// sends: what the way out gives back stays given back. The way out itself
// still gives back.
TEST_F(DefaultMicTest, NothingIsTakenOnceTheQuitHasBegun) {
    sys_->userSetDefault(AudioScope::input, macbook);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    mic_->quitBegan();
    EXPECT_FALSE(mic_->hold(input(blackhole)));
    EXPECT_FALSE(mic_->handToIPhone(input(blackhole)));
    HubInput::DefaultMicHold hold;
    hold.begin();
    EXPECT_EQ(hold.look(*mic_), HubInput::HoldOutcome::quitting);
    HubInput::enforceInput(*mic_, true);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(mic_->giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(hold.look(*mic_), HubInput::HoldOutcome::quitting);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(mic_->handover(), MicHandover{});
}

// The hub's watchdog may be asking the server for the hold as the quit
// begins and the way out gives the microphone back at once: the give-back
// waits for that ask and gives back what it took, never the other way round
// ("Mirola Mic" left the default, remembered by the server for the next run).
TEST_F(DefaultMicTest, AHoldUnderWayAsTheQuitBeginsIsGivenBack) {
    sys_->userSetDefault(AudioScope::input, macbook);
    const AudioInputDevice ours = input(mirola);
    std::thread wayOut;
    std::promise<void> wayOutRan;
    // The hold has passed its look at the quit and reads the inputs.
    sys_->beforeNextListRead([&] {
        wayOut = std::thread([this, &wayOutRan] {
            mic_->quitBegan();
            mic_->giveBack();
            mic_->leaveOwnMic();
            wayOutRan.set_value();
        });
        // A way out that does not wait for the ask is over well within this.
        wayOutRan.get_future().wait_for(std::chrono::seconds(2));
    });
    mic_->hold(ours);
    wayOut.join();
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(mic_->handover(), MicHandover{});
}

// At start our own microphone may be the default with nothing held and no
// phone sending, by nobody's choice: an earlier run's, still there at the
// first look, or the server's own move as this run publishes it (PulseAudio
// as it loads it; PipeWire's session manager a moment later). Until a phone
// first sends, the give-back moves it to the remembered microphone, else the
// system's from before, else the best real one.
TEST_F(DefaultMicTest, AtStartOurMicrophoneMadeDefaultWithNoPhoneSendingGoesBack) {
    struct Case {
        const char* what;
        std::optional<std::string> remembered;
        uint32_t atStart;        // the default when the run starts
        uint32_t firstLook;      // the default at the hub's first look, before ours is published
        bool phoneSent;          // a phone sent before the server's move
        ServerPick pick;         // made (PulseAudio) or coming (PipeWire)
        std::optional<uint32_t> after;
    } cases[] = {
        {"remembered", "usb-audio-uid", macbook, macbook, false, ServerPick::made, usb},
        {"remembered, the session manager's move", "usb-audio-uid", macbook, macbook, false, ServerPick::coming, usb},
        {"the system's microphone from before", std::nullopt, usb, usb, false, ServerPick::made, usb},
        {"remembered but unplugged: the system's", "airpods-uid", usb, usb, false, ServerPick::coming, usb},
        {"a crashed run's microphone at start, then the server's fallback", std::nullopt, mirola, usb, false,
         ServerPick::made, usb},
        {"never a real one seen: the best real one", std::nullopt, mirola, mirola, false, ServerPick::made, macbook},
        {"a phone sent since the start: left alone", "usb-audio-uid", macbook, macbook, true, ServerPick::made,
         mirola},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        if (c.remembered) defaults_->setString("defaultMicReal", *c.remembered);
        DefaultMic run(AudioHAL(sys_), *defaults_);
        sys_->userSetDefault(AudioScope::input, c.atStart);
        run.noteStartDefault();
        sys_->userSetDefault(AudioScope::input, c.firstLook);
        run.giveBack();
        if (c.phoneSent) {
            run.setSending(true);
            run.setSending(false);
        }
        // Published: the server brings our microphone back as the default
        // (unless an earlier run's still was at the first look).
        run.ownMicPublished();
        if (c.pick == ServerPick::made && c.firstLook != mirola) sys_->userSetDefault(AudioScope::input, mirola);
        run.serverPick(c.pick);
        if (c.pick == ServerPick::coming) {
            sys_->userSetDefault(AudioScope::input, mirola);
            run.giveBack();
        }
        EXPECT_EQ(defaultInput(), c.after);
        if (c.after != mirola) {
            EXPECT_FALSE(defaults_->contains("defaultMicReal"));
        }
        // Once done, a later choice of our microphone stands.
        sys_->userSetDefault(AudioScope::input, mirola);
        EXPECT_EQ(run.giveBack(), MicRestore::nothingToRestore);
        EXPECT_EQ(defaultInput(), mirola);
    }
}

// A phone that was sending has gone: "Mirola Mic" stays, silent, so the
// microphone from before comes back however ours became the default (the
// hub's hold, `mirola --use` here or from a process of its own beside the
// app, the menu's switch turned off and on), unless somebody chose another
// meanwhile.
TEST_F(DefaultMicTest, WhenThePhoneHasGoneTheMicrophoneFromBeforeComesBack) {
    struct Case {
        const char* what;
        std::function<void()> meanwhile;  // from the default input MacBook Pro Microphone on
        MicRestore outcome;
        std::optional<uint32_t> inputAfter;
        MicHandover left;  // what is still owed back afterwards
    };
    const MicHandover nothing;
    const Case cases[] = {
        {"the hold took it", [&] { mic_->hold(input(mirola)); }, MicRestore::moved, macbook, nothing},
        {"--use took it", [&] { mic_->handToIPhone(input(mirola)); }, MicRestore::moved, macbook, nothing},
        {"--use took it in a process of its own",
         [&] {
             Defaults defaults(dir_ / "defaults.json");
             DefaultMic beside(AudioHAL(sys_), defaults);
             beside.handToIPhone(input(mirola));
         },
         MicRestore::moved, macbook, nothing},
        {"the hold, then the switch off and on",
         [&] {
             mic_->hold(input(mirola));
             mic_->restore();
             mic_->handToIPhone(input(mirola));
         },
         MicRestore::moved, macbook, nothing},
        {"chosen with nothing remembered: the best real microphone",
         [&] { sys_->userSetDefault(AudioScope::input, mirola); }, MicRestore::moved, macbook, nothing},
        {"the user picked another meanwhile",
         [&] {
             mic_->hold(input(mirola));
             sys_->userSetDefault(AudioScope::input, usb);
         },
         MicRestore::nothingToRestore, usb, nothing},
        // The server moved the default as ours went: nothing is forgotten.
        {"ours went away",
         [&] {
             mic_->hold(input(mirola));
             sys_->removeDevice(mirola);
             sys_->userSetDefault(AudioScope::input, usb);
         },
         MicRestore::nothingToRestore, usb, MicHandover{"BuiltInMicrophoneDevice", "ex.mirola.mic.device"}},
        {"a phone sends again",
         [&] {
             mic_->hold(input(mirola));
             mic_->setSending(true);
         },
         MicRestore::nothingToRestore, mirola, MicHandover{"BuiltInMicrophoneDevice", "ex.mirola.mic.device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        sys_->userSetDefault(AudioScope::input, macbook);
        c.meanwhile();
        log::CaptureLines lines;
        EXPECT_EQ(describe(mic_->phoneGone()), describe(c.outcome));
        EXPECT_EQ(defaultInput(), c.inputAfter);
        EXPECT_EQ(mic_->handover(), c.left);
        EXPECT_EQ(lines.contains("Mirola mic: default input back on MacBook Pro Microphone"),
                  c.outcome == MicRestore::moved);
    }
}

// At quit, before our microphone goes: the server must not keep it as the
// default to bring back at the next start.
TEST_F(DefaultMicTest, LeavingOurOwnMicrophoneAtQuit) {
    sys_->userSetDefault(AudioScope::input, mirola);
    EXPECT_EQ(mic_->leaveOwnMic(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(mic_->leaveOwnMic(), MicRestore::nothingToRestore);  // not ours: the user's choice stands
    EXPECT_EQ(defaultInput(), macbook);
    // Held: the ordinary give-back's to move.
    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(mic_->leaveOwnMic(), MicRestore::nothingToRestore);
    EXPECT_EQ(mic_->giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
}

TEST_F(DefaultMicTest, RestoreSaysWhatItDid) {
    EXPECT_EQ(mic_->restore(), MicRestore::nothingToRestore);
    EXPECT_EQ(mic_->giveBack(), MicRestore::nothingToRestore);

    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    sys_->removeDevice(usb);
    EXPECT_EQ(mic_->restore(), MicRestore::nothingToRestore);  // unplugged: kept for later
    EXPECT_EQ(mic_->handover().realMicUID, "usb-audio-uid");

    addStandardDevices();
    sys_->setRefuseDefaults(true);
    EXPECT_EQ(mic_->restore(), MicRestore::failed);
    EXPECT_EQ(mic_->handover().realMicUID, "usb-audio-uid");  // a refused move forgets nothing
    EXPECT_EQ(defaults_->string("defaultMicReal"), "usb-audio-uid");

    sys_->setRefuseDefaults(false);
    EXPECT_EQ(mic_->restore(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
    EXPECT_EQ(mic_->restore(), MicRestore::nothingToRestore);
}

TEST_F(DefaultMicTest, RefusedHoldStillRemembers) {
    sys_->userSetDefault(AudioScope::input, macbook);
    sys_->setRefuseDefaults(true);
    EXPECT_FALSE(mic_->hold(input(mirola)));
    EXPECT_FALSE(mic_->handToIPhone(input(mirola)));
    EXPECT_EQ(mic_->handover().realMicUID, "BuiltInMicrophoneDevice");
}

// The hub holds the call microphone. While a phone is busy its own
// microphone ("Mirola Mic", the call microphone too unless the user named
// another) gives way only to a call microphone named apart from it.
TEST_F(DefaultMicTest, HubHoldsTheCallMicAndThePhonesOwnGivesWayOnlyToANamedOne) {
    sys_->userSetDefault(AudioScope::input, macbook);
    log::CaptureLines lines;
    HubInput::DefaultMicHold hold;
    EXPECT_EQ(hold.look(*mic_), HubInput::HoldOutcome::taken);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_TRUE(lines.contains("Orvanex audio: default input → Mirola Mic"));
    HubInput::enforceInput(*mic_, true);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_FALSE(lines.contains("phone busy"));

    // Calls record the loopback: the phone's own microphone gives way while busy.
    defaults_->setString("defaultInputName", "blackhole");
    HubInput::enforceInput(*mic_, false);
    EXPECT_EQ(defaultInput(), mirola);  // nothing busy: it stands
    HubInput::enforceInput(*mic_, true);
    EXPECT_EQ(defaultInput(), blackhole);
    EXPECT_TRUE(lines.contains("Orvanex router: phone busy → BlackHole 2ch"));
    sys_->userSetDefault(AudioScope::input, macbook);
    HubInput::enforceInput(*mic_, true);
    EXPECT_EQ(defaultInput(), macbook);  // any other choice stands

    // A chosen call microphone name wins over the driver; unknown names hold
    // nothing, and say so, so the hub asks again once one is there.
    hold.begin();
    EXPECT_EQ(hold.look(*mic_), HubInput::HoldOutcome::taken);
    EXPECT_EQ(defaultInput(), blackhole);
    defaults_->setString("defaultInputName", "Nothing Like It");
    hold.begin();
    EXPECT_EQ(hold.look(*mic_), HubInput::HoldOutcome::noCallMic);
    EXPECT_EQ(defaultInput(), blackhole);
}

// The hold is taken when the server's default input is the call microphone
// and asked again until then; what the server answered is logged once. A
// default somebody chose meanwhile stands; one the server made where there
// was none is no choice.
TEST_F(DefaultMicTest, TheHoldIsTakenWhenTheServerHasIt) {
    using O = HubInput::HoldOutcome;
    struct Step {
        std::function<void()> meanwhile;
        O outcome;
    };
    struct Case {
        const char* name;
        std::optional<uint32_t> startDefault;
        bool listed;  // "Mirola Mic" (or the loopback device in its stead) among the inputs at first
        std::vector<Step> steps;
        std::optional<uint32_t> endDefault;
        std::vector<const char*> said;
    };
    auto refuse = [&](bool r) { return [this, r] { sys_->setRefuseDefaults(r); }; };
    auto choose = [&](std::optional<uint32_t> id) { return [this, id] { sys_->userSetDefault(AudioScope::input, id); }; };
    auto list = [&] { return [this] { sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0}); }; };
    auto listsFail = [&](bool f) { return [this, f] { sys_->setListFails(f); }; };
    // The app's own view still names "Mirola Mic" (from before a restart)
    // while the server has the built-in microphone, and no new client gets
    // an answer; then the server answers again.
    auto viewBehindOnOurs = [&] {
        return [this] {
            sys_->userSetDefault(AudioScope::input, mirola);
            sys_->keepViewBehind(true);
            sys_->userSetDefault(AudioScope::input, macbook);
            sys_->setNewClientsUnanswered(true);
        };
    };
    auto answered = [&] {
        return [this] {
            sys_->setNewClientsUnanswered(false);
            sys_->keepViewBehind(false);
        };
    };
    // The server tells a user's choice apart (PipeWire), and cannot be
    // heard for now; then it tells no user chose.
    auto choiceUnheard = [&](bool unheard) {
        return [this, unheard] {
            mic_->userChoice(std::string(unheard ? "somebody" : ""));
            mic_->setServerCatchUp([unheard] { return !unheard; });
            if (!unheard) sys_->setRefuseDefaults(false);
        };
    };
    const Case cases[] = {
        {"taken at once", macbook, true, {{{}, O::taken}}, mirola,
         {"default input → Mirola Mic in place of MacBook Pro Microphone"}},
        {"refused, asked again until taken",
         macbook,
         true,
         {{refuse(true), O::refused}, {{}, O::refused}, {refuse(false), O::taken}},
         mirola,
         {"did not take Mirola Mic as the default input (it refused)",
          "default input → Mirola Mic (the sound server took it at ask 3)"}},
        {"not there yet", macbook, false, {{{}, O::noCallMic}, {list(), O::taken}}, mirola,
         {"no input is the call microphone yet (inputs: USB Audio Device", "default input → Mirola Mic"}},
        {"a choice while refused stands",
         macbook,
         true,
         {{refuse(true), O::refused}, {choose(usb), O::chosen}},
         usb,
         {"USB Audio Device was made the default input while Mirola Mic was asked for; that choice stands"}},
        {"a default the server made where there was none is no choice",
         std::nullopt,
         true,
         {{refuse(true), O::refused}, {choose(usb), O::refused}, {refuse(false), O::taken}},
         mirola,
         {"default input → Mirola Mic (the sound server took it at ask 3) in place of USB Audio Device"}},
        {"the lists not read yet", macbook, true, {{listsFail(true), O::noCallMic}, {listsFail(false), O::taken}}, mirola,
         {"the sound server's inputs cannot be read yet", "default input → Mirola Mic"}},
        // Only a new client's read spares the ask or tells what was the
        // default before it: the app's view naming ours asks all the same,
        // and the built-in microphone the server had is no choice made
        // since.
        {"the app's view behind, naming ours", macbook, true, {{viewBehindOnOurs(), O::waiting}, {answered(), O::taken}},
         mirola,
         {"cannot be read as a program that connects now sees it", "default input → Mirola Mic"}},
        {"whether a user chose cannot be heard",
         macbook,
         true,
         {{refuse(true), O::refused}, {[&] { choose(usb)(); choiceUnheard(true)(); }, O::waiting},
          {choiceUnheard(false), O::taken}},
         mirola,
         {"USB Audio Device became the default input while Mirola Mic was asked for, and the sound server does not say now "
          "whether a user chose it",
          "default input → Mirola Mic"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        addStandardDevices();
        if (!c.listed) {
            sys_->removeDevice(mirola);
            sys_->removeDevice(blackhole);
        }
        sys_->userSetDefault(AudioScope::input, c.startDefault);
        log::CaptureLines lines;
        HubInput::DefaultMicHold hold;
        hold.begin();
        for (const Step& step : c.steps) {
            if (step.meanwhile) step.meanwhile();
            EXPECT_EQ(std::string(HubInput::describe(hold.look(*mic_))), HubInput::describe(step.outcome));
        }
        EXPECT_EQ(defaultInput(), c.endDefault);
        for (const char* line : c.said) EXPECT_TRUE(lines.contains(line)) << line;
        for (const char* once : {"did not take", "cannot be read", "does not say now", "no input is the call"})
            EXPECT_LE(lines.count(once), 1u) << once << " told once per hold";
    }
}

// A choice made while the hold is taken stands until the phone stops
// sending: "Mirola Mic" published anew (the server restarted, the plug-in
// put back) is not asked for over it. Without one, the hold the server lost
// with our microphone is asked for again.
TEST_F(DefaultMicTest, AChoiceMadeWhileThePhoneSendsStandsWhenOurMicrophoneIsPublishedAnew) {
    using O = HubInput::HoldOutcome;
    const struct {
        const char* what;
        bool chosen;
        bool again;
        O outcome;
        uint32_t endDefault;
    } cases[] = {
        {"chosen, then published anew", true, false, O::chosen, usb},
        {"published anew, the server's default put back on the microphone from before", false, true, O::taken,
         mirola},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        sys_->userSetDefault(AudioScope::input, macbook);
        log::CaptureLines lines;
        HubInput::DefaultMicHold hold;
        hold.begin();
        ASSERT_EQ(hold.look(*mic_), O::taken);
        hold.follow(*mic_);
        EXPECT_FALSE(hold.chosen());
        if (c.chosen) {
            sys_->userSetDefault(AudioScope::input, usb);
            hold.follow(*mic_);
            EXPECT_TRUE(lines.contains("USB Audio Device was made the default input while a phone sends; that choice stands"));
        }
        // Gone, looked at meanwhile, and back.
        sys_->removeDevice(mirola);
        if (!c.chosen) sys_->userSetDefault(AudioScope::input, macbook);
        hold.follow(*mic_);
        addStandardDevices();
        EXPECT_EQ(hold.again(), c.again);
        EXPECT_EQ(hold.look(*mic_), c.outcome);
        EXPECT_EQ(defaultInput(), c.endDefault);
        // A new phone starts anew.
        hold.begin();
        EXPECT_EQ(hold.look(*mic_), O::taken);
    }
}

// Where the server tells a user's choice apart from its own picks
// (PipeWire's session manager), only a user's choice ends the hold: another
// input the server made the default on its own while a phone sends (one it
// kept from before, a device that came back) is asked over again, and the
// microphone remembered before the call stays the one to give back. Where
// it tells no choices (PulseAudio), any other input made the default is one.
// A moment its word cannot be heard decides nothing.
TEST_F(DefaultMicTest, OnlyAUsersChoiceEndsTheHold) {
    using O = HubInput::HoldOutcome;
    struct Case {
        const char* what;
        std::optional<std::string> told;  // the latest choice told; none: no choices told
        bool whileAsked;                  // the move comes while the hold is asked, else once taken
        bool stands;
        bool heardLate = false;  // the server's word cannot be heard at the first look after the move
    } cases[] = {
        {"no choices told: a choice", std::nullopt, false, true},
        {"a user chose it", "usb-audio-uid", false, true},
        {"the server's own move", "", false, false},
        {"the server's own move, the hold's own ask the latest choice", "ex.mirola.mic.device", false, false},
        {"while asked, a user chose it", "usb-audio-uid", true, true},
        {"while asked, the server's own move", "", true, false},
        {"a user chose it, heard a look late", "usb-audio-uid", false, true, true},
        {"the server's own move, heard a look late", "", false, false, true},
        {"while asked, the server's own move, heard a look late", "", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        sys_->userSetDefault(AudioScope::input, macbook);
        if (c.told) mic_->userChoice("");
        bool heard = true;
        mic_->setServerCatchUp([&] { return heard; });
        log::CaptureLines lines;
        HubInput::DefaultMicHold hold;
        hold.begin();
        if (c.whileAsked) {
            sys_->setRefuseDefaults(true);
            ASSERT_EQ(hold.look(*mic_), O::refused);
            sys_->setRefuseDefaults(false);
        } else {
            ASSERT_EQ(hold.look(*mic_), O::taken);
            EXPECT_FALSE(hold.follow(*mic_));
        }
        if (c.told) mic_->userChoice(*c.told);
        sys_->userSetDefault(AudioScope::input, usb);
        if (c.heardLate) {
            heard = false;
            if (c.whileAsked) {
                EXPECT_EQ(hold.look(*mic_), O::waiting);
            } else {
                EXPECT_FALSE(hold.follow(*mic_));
                EXPECT_FALSE(hold.chosen());
            }
            EXPECT_EQ(defaultInput(), usb) << "nothing decided yet";
            heard = true;
        }
        if (c.whileAsked) {
            EXPECT_EQ(std::string(HubInput::describe(hold.look(*mic_))), HubInput::describe(c.stands ? O::chosen : O::taken));
        } else {
            EXPECT_EQ(hold.follow(*mic_), !c.stands);
            EXPECT_EQ(hold.chosen(), c.stands);
            if (!c.stands) {
                EXPECT_TRUE(lines.contains("the sound server made USB Audio Device the default input on its own while a "
                                           "phone sends (no user chose it); asking for Mirola Mic again"));
                EXPECT_EQ(hold.look(*mic_), O::taken);
            }
        }
        EXPECT_EQ(defaultInput(), c.stands ? usb : mirola);
        if (!c.stands) {
            EXPECT_EQ(mic_->handover().realMicUID, "BuiltInMicrophoneDevice");
        }
    }
}

// While the hold is taken, a move of the default the app's own view is told
// of is judged at the next look, and so is one that follows a choice the
// server told (PipeWire's session manager tells it a moment before the
// default moves); one the view misses (PipeWire's PulseAudio server keeping
// a long-lived client behind) with nothing told, at the first look a new
// client's read is due, within HubInput::DefaultMicHold::freshEvery. Each
// is judged as ever: a user's choice stands, the server's own move is
// asked over again.
TEST_F(DefaultMicTest, WhileHeldAMoveIsJudgedAtOnceOrWhenANewClientsReadIsDue) {
    using Hold = HubInput::DefaultMicHold;
    const struct {
        const char* what;
        bool viewBehind;
        std::optional<std::string> told;  // the choice told with the move; none: nothing told
        bool toldEarly;                   // told a look before the default moves
        bool stands;
        bool atOnce;
    } cases[] = {
        {"the view told, a user's choice", false, "usb-audio-uid", false, true, true},
        {"the view told, the server's own move, nothing told", false, std::nullopt, false, false, true},
        {"the view behind, a user's choice", true, "usb-audio-uid", false, true, true},
        {"the view behind, a user's choice told a look before the move", true, "usb-audio-uid", true, true, true},
        {"the view behind, the server's own move told", true, "", false, false, true},
        {"the view behind, the server's own move, nothing told", true, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        sys_->userSetDefault(AudioScope::input, macbook);
        mic_->userChoice("");
        double now = 100;
        Hold hold([&] { return now; });
        hold.begin();
        ASSERT_EQ(hold.look(*mic_), HubInput::HoldOutcome::taken);
        now += Hold::freshEvery;
        EXPECT_FALSE(hold.follow(*mic_));
        if (c.viewBehind) sys_->keepViewBehind(true);
        if (c.told) mic_->userChoice(*c.told);
        if (c.toldEarly) {
            now += 1;
            EXPECT_FALSE(hold.follow(*mic_));
        }
        sys_->userSetDefault(AudioScope::input, usb);
        if (!c.atOnce) {
            now += Hold::freshEvery - 0.5;
            EXPECT_FALSE(hold.follow(*mic_));
            EXPECT_FALSE(hold.chosen());
            now += 0.5;
        } else {
            now += 1;
        }
        EXPECT_EQ(hold.follow(*mic_), !c.stands);
        EXPECT_EQ(hold.chosen(), c.stands);
        sys_->keepViewBehind(false);
        if (!c.stands) {
            EXPECT_EQ(hold.look(*mic_), HubInput::HoldOutcome::taken);
        }
        EXPECT_EQ(defaultInput(), c.stands ? usb : mirola);
    }
}

// A choice of our microphone stands from the first moment after it is
// published (the user's, `mirola --use`, `--mic`): only the server's own
// move is given back, and what it is is known, not guessed from the time.
TEST_F(DefaultMicTest, AChoiceOfOurMicrophoneStandsFromTheFirstMoment) {
    using P = ServerPick;
    struct Case {
        const char* what;
        // What happens after ours is published, in order: the server's
        // word, or none for the user choosing our microphone.
        std::vector<std::optional<P>> steps;
        bool serverMoves;  // the server itself moves the default onto ours at `coming`/`made`
        std::optional<uint32_t> after;
        bool byApp = false;  // the choice is the app's own command (`--mic`), known as such at once
    } cases[] = {
        {"PulseAudio made nothing of ours; chosen at once", {P::none, std::nullopt}, false, mirola},
        {"PulseAudio made it the default: given back, then chosen", {P::made, std::nullopt}, true, mirola},
        // PipeWire: a choice is told the moment it is written, before the
        // session manager makes it the default, and maybe before the first
        // read's word has come.
        {"PipeWire: chosen at once", {P::none, std::nullopt, P::coming}, false, mirola},
        {"PipeWire: chosen after the first read", {P::coming, P::none, std::nullopt}, false, mirola},
        {"PipeWire: the session manager made it the default on its own: given back", {P::coming}, true, macbook},
        {"PipeWire: given back, then chosen", {P::coming, P::none, std::nullopt}, true, mirola},
        // The app's own command needs no word of the server's.
        {"PipeWire: `--mic` before the first read", {std::nullopt, P::coming}, false, mirola, true},
        {"PulseAudio: `--mic` before the server's word", {std::nullopt, P::made}, false, mirola, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        DefaultMic run(AudioHAL(sys_), *defaults_);
        sys_->userSetDefault(AudioScope::input, macbook);
        run.noteStartDefault();
        EXPECT_EQ(run.giveBack(), MicRestore::nothingToRestore);
        run.ownMicPublished();
        bool moved = false;
        for (const auto& step : c.steps) {
            if (!step) {
                if (c.byApp) run.noteChoice();
                sys_->userSetDefault(AudioScope::input, mirola);
            } else if (c.serverMoves && !moved && (*step == P::made || *step == P::coming)) {
                moved = true;
                if (*step == P::made) sys_->userSetDefault(AudioScope::input, mirola);
                run.serverPick(*step);
                if (*step == P::coming) sys_->userSetDefault(AudioScope::input, mirola);
            } else {
                run.serverPick(*step);
            }
            // The hub looks after every change.
            run.giveBack();
        }
        EXPECT_EQ(defaultInput(), c.after);
        // Later looks leave it as it is.
        sys_->userSetDefault(AudioScope::input, mirola);
        EXPECT_EQ(run.giveBack(), MicRestore::nothingToRestore);
        EXPECT_EQ(defaultInput(), mirola);
    }
}

// On PipeWire a choice reaches the app on one way (the session manager's
// settings) and the default it brings on another (PipeWire's PulseAudio
// server), and a busy machine may bring the default first: before giving
// back what looks like the server's own move, the server's word catches up.
TEST_F(DefaultMicTest, AChoiceToldLaterThanItsDefaultStands) {
    struct Case {
        const char* what;
        bool chosen;  // somebody chose ours; else the session manager moved on its own
        std::optional<uint32_t> after;
    } cases[] = {
        {"a choice, told only as the server catches up", true, mirola},
        {"the session manager's own move", false, macbook},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        DefaultMic run(AudioHAL(sys_), *defaults_);
        int catchUps = 0;
        run.setServerCatchUp([&] {
            ++catchUps;
            if (c.chosen) run.serverPick(ServerPick::none);
            return true;
        });
        sys_->userSetDefault(AudioScope::input, macbook);
        run.noteStartDefault();
        run.ownMicPublished();
        run.serverPick(ServerPick::coming);
        sys_->userSetDefault(AudioScope::input, mirola);
        run.giveBack();
        EXPECT_EQ(defaultInput(), c.after);
        EXPECT_GE(catchUps, 1);
    }
}

}  // namespace
}  // namespace mirola
