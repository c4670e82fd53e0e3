// How a sending run of the command-line phone ends: a run that got nothing
// to the computer fails, whatever kept it from doing so, and pictures that
// could not be made are counted in its last line.
#include <gtest/gtest.h>

#include "tools/Phone/PhoneRun.h"

using mirola::phonetool::RunTally;

TEST(PhoneRunTally, ARunThatGotNothingToTheComputerFails) {
    struct Case {
        const char* name;
        RunTally tally;
        std::optional<std::string> failure;
        std::string summary;
    } cases[] = {
        {"every picture taken", {3, 3, 0, 0, true}, std::nullopt, "sent: 3 pictures (3 taken), 0 sound pieces"},
        {"one picture not made", {2, 2, 1, 0, true}, std::nullopt,
         "sent: 2 pictures (2 taken), 0 sound pieces; 1 picture could not be made"},
        // Files cut short since they were checked: nothing went out, though
        // the computer answered every heartbeat.
        {"no picture made", {0, 0, 3, 0, true}, "nothing was sent: none of the pictures could be made",
         "sent: 0 pictures (0 taken), 0 sound pieces; 3 pictures could not be made"},
        {"none taken", {3, 0, 0, 0, true}, "nothing was taken: the computer took none of the pictures",
         "sent: 3 pictures (0 taken), 0 sound pieces"},
        {"sound to a computer that answers", {0, 0, 0, 500, true}, std::nullopt,
         "sent: 0 pictures (0 taken), 500 sound pieces"},
        {"sound to a computer that never answers", {0, 0, 0, 500, false},
         "nothing was taken: the computer never answered", "sent: 0 pictures (0 taken), 500 sound pieces"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tally.failure(), c.failure) << c.name;
        EXPECT_EQ(c.tally.summary(), c.summary) << c.name;
    }
}
