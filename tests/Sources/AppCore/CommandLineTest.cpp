/*
 * Checks how the command line is read and answered. CommandLine::choose picks one option and its
 * value from the arguments, CommandLine::match finds a device by UID or name, and CommandLine::run
 * carries the option out against a CommandLineDevices and returns exit status, output and error
 * text. The devices here are a fake whose fields set the answers and which writes down the changes
 * asked of it, so no real sound server or camera is touched. No outcome from run means the app
 * should start as usual.
 */
#include "Sources/AppCore/CommandLine.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

using CommandLine::Option;

// Puts the program path first, as a real argument list has it. choose passes over that first word,
// so a case written without this helper loses its option.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
    std::vector<std::string> a{"/usr/bin/mirola"};
    a.insert(a.end(), rest);
    return a;
}

// Options are tried in a fixed order, not in the order typed: --list --status gives status either
// way round. An option that needs a value and has none is passed over, so in --login --mic the
// bare --mic drops out and login takes "--mic" as its value. The word after --mic is its value
// even when it looks like an option, as --mic --help shows.
TEST(CommandLine, FirstOptionInTableOrderWinsWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        Option option;
        std::string value;
    };
    const Case cases[] = {
        {argv({"--status", "--list"}), Option::status, ""},
        {argv({"--list", "--status"}), Option::status, ""},
        {argv({"--revert", "--use"}), Option::use, ""},
        {argv({"--camera", "Desk", "--mic", "Yeti"}), Option::mic, "Yeti"},
        {argv({"--mic"}), Option::none, ""},  // no value: starts the app
        {argv({"--login", "--mic"}), Option::login, "--mic"},
        {argv({"--camera"}), Option::none, ""},
        {argv({"--mic", "--help"}), Option::mic, "--help"},
        {argv({"-h"}), Option::help, ""},
        {argv({"--preview", "--meter"}), Option::none, ""},
        {argv({"--STATUS"}), Option::none, ""},
        {{"--status"}, Option::none, ""},  // the program path is never an option
    };
    for (const auto& c : cases) {
        auto choice = CommandLine::choose(c.args);
        EXPECT_EQ(choice.option, c.option) << c.args.back();
        EXPECT_EQ(choice.value, c.value) << c.args.back();
    }
}

// The answer is an index into the list, not a device id. "ABC-1" is part of the first name but is
// the whole UID of the second device, so the result is 1, not 0. Names match on a part and fold
// case beyond ASCII, as "école" finding "ÉCOLE cam" needs.
TEST(CommandLine, UidMatchBeatsAnEarlierNameMatchAndNamesIgnoreCase) {
    std::vector<DeviceEntry> devices{{1, "Mic of ABC-1", "XYZ"}, {2, "Built-in Audio Analog Stereo", "ABC-1"},
                                     {3, "Mirola Mic", "mirola_virtual_mic"}, {4, "ÉCOLE cam", "u4"}};
    EXPECT_EQ(CommandLine::match(devices, "ABC-1"), 1u);
    EXPECT_EQ(CommandLine::match(devices, "MIROLA"), 2u);
    EXPECT_EQ(CommandLine::match(devices, "école"), 3u);
    EXPECT_EQ(CommandLine::match(devices, "abc-1"), 0u);  // UIDs are exact; the name holds it
    EXPECT_EQ(CommandLine::match(devices, "nothing"), std::nullopt);
}

// Stands in for the desktop's devices. A case changes the fields before the run, and the setters
// note each request in calls before they answer, so a refused change can still be seen to have
// been tried.
struct FakeDevices : CommandLineDevices {
    std::vector<DeviceEntry> cams{{10, "Integrated Camera", "cam-a"}, {11, "Mirola Camera", "cam-b"}};
    std::vector<DeviceEntry> mics{{20, "Built-in Microphone", "mic-a"}, {21, "Mirola Mic", "mirola_virtual_mic"}};
    // Id 21 is "Mirola Mic", which is why --list marks that line with *default.
    std::optional<uint32_t> defaultInput = 21;
    bool accept = true;
    bool useResult = false;
    RestoreResult restore = RestoreResult::moved;
    bool loginRefused = false;
    bool login = false;
    std::vector<std::string> calls;

    std::string statusJSON() override { return ""; }
    std::vector<DeviceEntry> cameras() override { return cams; }
    std::vector<DeviceEntry> inputs() override { return mics; }
    std::optional<uint32_t> defaultInputID() override { return defaultInput; }
    bool setDefaultInput(uint32_t id) override {
        calls.push_back("input " + std::to_string(id));
        return accept;
    }
    bool setDefaultCamera(uint32_t id) override {
        calls.push_back("camera " + std::to_string(id));
        return accept;
    }
    bool useIPhone() override { return useResult; }
    RestoreResult restoreMic() override { return restore; }
    void setLoginItem(bool on) override {
        calls.push_back(on ? "login on" : "login off");
        // A refusal leaves the state as it was and reports nothing, so run has to read
        // loginItemEnabled afterwards to print the truth: --login on, when refused, prints "off"
        // and still exits with 0.
        if (!loginRefused) login = on;
    }
    bool loginItemEnabled() override { return login; }
};

// The exit status tells scripts what happened: 0 for done, 1 when the desktop refused or the
// action failed, 2 when no device matches the text given. "nothing to restore" counts as done.
// Only the failed match writes to the error text. For --login, "off" turns it off, while "Off"
// turns it on like no value at all.
TEST(CommandLine, EachOptionPrintsItsAnswerAndExitStatus) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(FakeDevices&)> setUp;
        int status;
        std::string out, err, call;
    };
    auto none = [](FakeDevices&) {};
    const Case cases[] = {
        {argv({"--status"}), none, 0, "{}\n", "", ""},
        {argv({"--list"}), none, 0,
         "cameras:\n  Integrated Camera  [cam-a]\n  Mirola Camera  [cam-b]\nmics:\n  Built-in Microphone  [mic-a]\n"
         "  Mirola Mic  [mirola_virtual_mic]  *default\n",
         "", ""},
        {argv({"--list"}), [](FakeDevices& d) { d.cams.clear(), d.mics.clear(); }, 0, "cameras:\nmics:\n", "", ""},
        {argv({"--use"}), none, 1, "failed\n", "", ""},
        {argv({"--use"}), [](FakeDevices& d) { d.useResult = true; }, 0, "ok\n", "", ""},
        {argv({"--revert"}), none, 0, "ok\n", "", ""},
        {argv({"--revert"}), [](FakeDevices& d) { d.restore = RestoreResult::nothing; }, 0, "nothing to restore\n", "", ""},
        {argv({"--revert"}), [](FakeDevices& d) { d.restore = RestoreResult::failed; }, 1, "failed\n", "", ""},
        {argv({"--mic", "built-in"}), none, 0, "", "", "input 20"},
        {argv({"--mic", "mirola_virtual_mic"}), [](FakeDevices& d) { d.accept = false; }, 1, "", "", "input 21"},
        {argv({"--mic", "Yeti"}), none, 2, "", "no input device matching 'Yeti'\n", ""},
        {argv({"--camera", "mirola"}), none, 0, "", "", "camera 11"},
        {argv({"--camera", "cam-a"}), [](FakeDevices& d) { d.accept = false; }, 1, "", "", "camera 10"},
        {argv({"--camera", "Yeti"}), none, 2, "", "no camera matching 'Yeti'\n", ""},
        {argv({"--login"}), none, 0, "on\n", "", "login on"},
        {argv({"--login", "off"}), [](FakeDevices& d) { d.login = true; }, 0, "off\n", "", "login off"},
        {argv({"--login", "Off"}), none, 0, "on\n", "", "login on"},
        {argv({"--login", "on"}), [](FakeDevices& d) { d.loginRefused = true; }, 0, "off\n", "", "login on"},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps one case's settings and noted calls out of the next.
        FakeDevices devices;
        c.setUp(devices);
        auto outcome = CommandLine::run(c.args, devices);
        ASSERT_TRUE(outcome.has_value()) << c.args[1];
        EXPECT_EQ(outcome->status, c.status) << c.args[1];
        EXPECT_EQ(outcome->out, c.out) << c.args[1];
        EXPECT_EQ(outcome->err, c.err) << c.args[1];
        EXPECT_EQ(devices.calls.empty() ? "" : devices.calls.front(), c.call) << c.args[1];
        // With the check of the first call above, this rules out a second change made along the
        // way.
        EXPECT_LE(devices.calls.size(), 1u);
    }
}

TEST(CommandLine, UsageIsTwelveLinesInThisDesktopsWordsForBothSpellings) {
    FakeDevices devices;
    auto help = CommandLine::run(argv({"--help"}), devices);
    auto h = CommandLine::run(argv({"-h"}), devices);
    ASSERT_TRUE(help && h);
    EXPECT_EQ(help->out, h->out);
    // Counts line ends, so the last line must end with one too.
    EXPECT_EQ(std::count(help->out.begin(), help->out.end(), '\n'), 12);
    EXPECT_TRUE(help->out.starts_with("Mirola \xE2\x80\x94 use the iPhone as this computer's microphone and camera.\n\n"
                                      "  mirola                 run the tray app\n"))
        << help->out;
    // The description column starts after 25 characters on the option lines.
    EXPECT_NE(help->out.find("\n  mirola --status        print"), std::string::npos);
    // The padding shrinks as the option grows: "  mirola --status" is 17 characters and gets 8
    // spaces, "  mirola --meter" is 16 and gets 9.
    EXPECT_NE(help->out.find("\n  mirola --meter         open"), std::string::npos);
    EXPECT_FALSE(CommandLine::run(argv({}), devices).has_value());
}

}  // namespace
}  // namespace mirola
