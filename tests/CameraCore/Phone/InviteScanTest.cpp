/*
 * Checks what follows when the phone reads a code: ignore it, ask, join a phone host, pair with a
 * computer, or report a problem. The answer rests on the text, the screen it was read on, the host
 * already joined, whether the phone is busy, and what the scan remembers of earlier codes. That
 * memory lives in the InviteScan object, so the order of reads within a test matters.
 */
#include "CameraCore/Phone/InviteScan.h"

#include <gtest/gtest.h>

using namespace mirola;
using Kind = InviteScan::Reading::Kind;
using Place = InviteScan::Place;

namespace {

// The kind decides the path: "ipad" makes a phone host, no kind a computer. The id is PAD-1 in
// both, so another code stands for the same host showing a fresh one.
HostInvite hostInvite(std::string code = "123456", std::optional<std::string> kind = "ipad") {
    HostInvite i;
    i.name = "Ana’s iPad";
    i.id = "PAD-1";
    i.code = std::move(code);
    i.port = 8793;
    i.addresses = {"192.168.1.20"};
    i.kind = std::move(kind);
    return i;
}

}  // namespace

TEST(InviteScan, BusyPhoneAndJoinedHostAreLeftAlone) {
    InviteScan scan;
    const std::string host = hostInvite().url();
    const std::string computer = hostInvite("654321", std::nullopt).url();
    EXPECT_EQ(scan.read(host, Place::preview, std::nullopt, true, 8793).kind, Kind::ignore);
    EXPECT_EQ(scan.read(host, Place::connect, std::nullopt, true, 8793).kind, Kind::ignore);
    EXPECT_EQ(scan.read(computer, Place::connect, std::nullopt, true, 8793).kind, Kind::pairComputer);
    EXPECT_EQ(scan.read(host, Place::preview, std::string("PAD-1"), false, 8793).kind, Kind::ignore);
    EXPECT_EQ(scan.read(host, Place::connect, std::string("PAD-1"), false, 8793).kind, Kind::ignore);
    // Computer invites are never acted on in the preview.
    EXPECT_EQ(scan.read(computer, Place::preview, std::nullopt, false, 8793).kind, Kind::ignore);
    // None of the reads above is remembered, so the codes still count as new once the phone is
    // free.
    EXPECT_TRUE(scan.sightings.codes.empty());
}

TEST(InviteScan, SightingsAskOnceAnswerSettleAndJoinAgain) {
    InviteScan scan;
    const HostInvite pad = hostInvite();
    const std::string link = pad.url();
    auto preview = [&](const std::string& text) { return scan.read(text, Place::preview, std::nullopt, false, 8793); };

    EXPECT_EQ(preview(link).kind, Kind::askToJoin);
    EXPECT_EQ(preview(link).kind, Kind::askToJoin);  // no answer yet: asks again
    // Having been asked is not an answer. settle() records one, and it holds on the connect screen
    // as well as in the preview.
    scan.settle(pad);
    EXPECT_EQ(preview(link).kind, Kind::ignore);
    EXPECT_EQ(scan.read(link, Place::connect, std::nullopt, false, 8793).kind, Kind::ignore);
    // A new code from the same host is asked about again.
    const HostInvite newCode = hostInvite("999999");
    EXPECT_EQ(preview(newCode.url()).kind, Kind::askToJoin);

    scan.agreed(newCode);
    scan.couldNotReach(newCode);
    // The user agreed before the host proved out of reach, so the next sighting joins without
    // asking. That read itself sets the state back to agreed, which is why the one after it is
    // ignored.
    auto again = preview(newCode.url());
    EXPECT_EQ(again.kind, Kind::joinHost);
    EXPECT_EQ(again.host, newCode);
    EXPECT_EQ(scan.sightings.codes.at(InviteSightings::key(newCode)), InviteSightings::State::agreed);
    EXPECT_EQ(preview(newCode.url()).kind, Kind::ignore);
    // couldNotReach leaves anything but agreed alone.
    scan.couldNotReach(pad);
    EXPECT_EQ(scan.sightings.codes.at(InviteSightings::key(pad)), InviteSightings::State::settled);
}

TEST(InviteScan, ConnectScreenReadings) {
    InviteScan scan;
    const HostInvite fresh = hostInvite("111111", "iphone");
    auto r = scan.read(fresh.url(), Place::connect, std::nullopt, false, 8793);
    // The connect screen joins a new host without asking first, and the read marks the code agreed
    // with no call of agreed().
    EXPECT_EQ(r.kind, Kind::joinHost);
    EXPECT_EQ(scan.sightings.codes.at(InviteSightings::key(fresh)), InviteSightings::State::agreed);

    const std::string computer = hostInvite("222222", std::nullopt).url();
    auto pair = scan.read("  \n" + computer + " \t", Place::connect, std::nullopt, false, 8793);
    ASSERT_EQ(pair.kind, Kind::pairComputer);
    EXPECT_EQ(pair.dial->code, "222222");
    EXPECT_EQ(pair.dial->source, InviteSource::scanned);
    // Unicode spaces around it too: no-break, ideographic, line separator.
    for (const std::string& around : {std::string("\u00A0"), std::string("\u3000\u2028"), std::string("\u2003\u0085")}) {
        auto spaced = scan.read(around + computer + around, Place::connect, std::nullopt, false, 8793);
        EXPECT_EQ(spaced.kind, Kind::pairComputer) << around;
    }

    // On the connect screen even empty text is reported rather than ignored. A real invite with a
    // two-digit code gets different words below.
    for (const std::string text : {"not a link at all", "https://example.com/join", ""}) {
        auto p = scan.read(text, Place::connect, std::nullopt, false, 8793);
        EXPECT_EQ(p.kind, Kind::problem) << text;
        EXPECT_EQ(p.words, ComputerWords::notAnInvite) << text;
    }
    HostInvite broken = hostInvite("12", std::nullopt);
    EXPECT_EQ(scan.read(broken.url(), Place::connect, std::nullopt, false, 8793).words, ComputerWords::brokenInvite);
}
