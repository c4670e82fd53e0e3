/*
 * Compares the sentences the phone shows about computers and hosts with their full expected text,
 * so a change of wording has to be made here as well. The kind of computer selects the noun, and a
 * missing kind falls back to plain "computer". The second half checks how the connect layout
 * combines a paired computer, a computer approved on the cable and a joined host into what it
 * offers.
 */
#include "CameraCore/Phone/ComputerWords.h"

#include <gtest/gtest.h>

using namespace mirola;

TEST(ComputerWords, BuiltTexts) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Each text is built while the table is filled, and the loop below only compares. A count of
    // one takes the singular, while zero takes the plural. In the update notice the kind picks the
    // device, with Windows falling back to "a device", and the source picks the last step: open
    // the link, scan, or type the code when no source is given.
    const Case cases[] = {
        {ComputerWords::your(std::nullopt, true), "Your computer"},
        {ComputerWords::thisOne(ComputerKind::windows, false), "this PC"},
        {ComputerWords::your(ComputerKind::ipad, false), "your iPad"},
        {ComputerWords::triesLeft(1), "1 try left."},
        {ComputerWords::triesLeft(2), "2 tries left."},
        {ComputerWords::triesLeft(0), "0 tries left."},
        {ComputerWords::tooManyTries(30), "Too many tries. Wait 30 seconds, then enter the new code your computer shows."},
        {ComputerWords::tooManyTriesThenScan(30, ComputerKind::mac),
         "Too many tries. Wait 30 seconds, then scan the new code on your Mac."},
        {ComputerWords::codeExpired(ComputerKind::windows), "That code has changed. Scan the new one on your PC."},
        {ComputerWords::linkCodeExpired(std::nullopt),
         "That link\u2019s code has changed. Scan the new one on your computer."},
        // Where Mirola is: a desktop's invite names no kind, and a desktop
        // keeps it in its tray; a PC's place is not known here.
        {ComputerWords::noCodeShowing(std::nullopt),
         "Open Mirola on your computer so it shows the code, then try again. It\u2019s in the tray."},
        {ComputerWords::noCodeShowing(ComputerKind::windows),
         "Open Mirola on your PC so it shows the code, then try again."},
        {ComputerWords::noCodeShowing(ComputerKind::mac),
         "Open Mirola on your Mac so it shows the code, then try again. It\u2019s in the menu bar."},
        {ComputerWords::pairWith("Office"), "Pair with Office?"},
        {ComputerWords::linkNote(ComputerKind::mac),
         "You opened a Mirola link. Pair only if this is your Mac and it\u2019s showing a code right now."},
        {ComputerWords::phoneHostNeedsUpdate(ComputerKind::ipad, InviteSource::link),
         "That link is from an iPad hosting Mirola. Joining it needs a newer Mirola on this device. Update Mirola "
         "from the App Store, then open the link again."},
        {ComputerWords::phoneHostNeedsUpdate(ComputerKind::windows, std::nullopt),
         "That code is from a device hosting Mirola. Joining it needs a newer Mirola on this device. Update Mirola "
         "from the App Store, then type its code again."},
        {ComputerWords::phoneHostNeedsUpdate(ComputerKind::iphone, InviteSource::scanned),
         "That code is from an iPhone hosting Mirola. Joining it needs a newer Mirola on this device. Update Mirola "
         "from the App Store, then scan it again."},
        {ComputerWords::download("https://mirola.example"), "Get Mirola for Mac or Windows at https://mirola.example"},
        {HostJoinWords::computersCode(ComputerKind::iphone),
         "That\u2019s a computer\u2019s code. Pair it under Your iPhone in Settings."},
        {HostJoinWords::computerPaused("Ana"), "Paused while joined to Ana"},
        {HostJoinWords::notSending("Ana"), "Not sending to Ana"},
        {std::string(HostJoinWords::whereToJoin),
         "On a phone, open Mirola, then Settings and " + std::string(HostJoinWords::title) + ", and scan the code."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    // The typographic apostrophe, never the typewriter one.
    for (std::string_view fixed :
         {ComputerWords::cannotReach, ComputerWords::notAnInvite, ComputerWords::brokenInvite}) {
        EXPECT_EQ(fixed.find('\''), std::string_view::npos) << fixed;
        // The curly apostrophe must also be present, so a text reworded to have no apostrophe at
        // all fails here too.
        EXPECT_NE(fixed.find("\u2019"), std::string_view::npos) << fixed;
    }
}

TEST(ConnectLayout, PairingPartOnlyWithoutAnyComputer) {
    const USBApprovedMac cable{std::string(64, 'a'), "m", "Desk", "windows"};
    // The arguments are the paired computer, the one approved on the cable and the name of the
    // joined host. Pairing is offered here because the first two are both empty.
    const ConnectLayout empty(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(empty.pairsComputer);
    EXPECT_EQ(empty.computerKind, std::nullopt);
    EXPECT_EQ(empty.joinHost.joinedName, std::nullopt);

    // A paired computer whose two optional fields are empty is taken to be a Mac. The joined
    // host's name is carried through beside it, so being paired does not hide the host.
    const ConnectLayout paired(PairedComputer{"m", std::nullopt, std::nullopt}, std::nullopt, "Ana’s iPad");
    EXPECT_FALSE(paired.pairsComputer);
    EXPECT_EQ(paired.computerKind, ComputerKind::mac);
    EXPECT_EQ(paired.joinHost.joinedName, "Ana’s iPad");

    // Approval on the cable is enough to end the pairing offer, even with no paired computer. The
    // kind then comes from the approval's own text, "windows".
    const ConnectLayout onCable(std::nullopt, cable, std::nullopt);
    EXPECT_FALSE(onCable.pairsComputer);
    EXPECT_EQ(onCable.computerKind, ComputerKind::windows);
}
