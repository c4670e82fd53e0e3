/*
 * Drives the pairing authority with times passed in as plain numbers and with codes and tokens
 * made by counters, so each outcome can be worked out by hand. A shown code is tried until it
 * pairs a phone, expires or is locked out. A pairing yields a token, and that token then
 * identifies the phone until it is replaced, revoked or forgotten. The last test covers the raw
 * and wire names of computer kinds.
 */
#include "CameraCore/Link/PairingAuthority.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

PairingToken tokenOf(uint8_t fill) { return *PairingToken::fromBytes(std::vector<uint8_t>(32, fill)); }

// Codes come out as 111111, 222222 and so on, and tokens as 32 bytes of 1, then of 2. The lambdas
// capture this, so a Fixture must stay where it was built. Both counters are declared ahead of
// authority so that they are initialised before it can call the lambdas.
struct Fixture {
    int codes = 0;
    uint8_t nextToken = 1;
    PairingAuthority authority{{},
                               [this] { return std::to_string(111111 * ++codes); },
                               [this] { return tokenOf(nextToken++); }};
};

TEST(PairingAuthorityTest, WrongTriesThenLockout) {
    Fixture f;
    auto code = f.authority.showCode(0);
    EXPECT_EQ(code, "111111");
    // A code allows five tries, so the first wrong one leaves four. An empty code counts like any
    // other.
    EXPECT_EQ(f.authority.attempt("000000", "p", "P", 1), PairingOutcome::wrongCode(4));
    EXPECT_EQ(f.authority.attempt("", "p", "P", 2), PairingOutcome::wrongCode(3));
    f.authority.attempt("1", "p", "P", 3);
    f.authority.attempt("2", "p", "P", 4);
    // The fifth wrong try at 5 starts a lockout of 30, which ends at 35, and withdraws the code.
    EXPECT_EQ(f.authority.attempt("3", "p", "P", 5), PairingOutcome::tooManyTries(30));
    EXPECT_EQ(f.authority.code(), std::nullopt);
    // During the lockout even the old right code is turned away, uncounted.
    EXPECT_EQ(f.authority.attempt(code, "p", "P", 15.2), PairingOutcome::tooManyTries(20));
    // The remaining wait is rounded up: 19.8 was told as 20 above, and the 0.01 left here is told
    // as 1, so the answer is not zero while the lockout holds.
    EXPECT_EQ(f.authority.attempt(code, "p", "P", 34.99), PairingOutcome::tooManyTries(1));
    // At 35 the lockout is over, but the code went with it, so even the right digits find nothing
    // showing.
    EXPECT_EQ(f.authority.attempt(code, "p", "P", 35), PairingOutcome::notShowing());
    // forgetAll leaves a lockout in force.
    f.authority.showCode(36);
    // Five wrong tries at 37 lock until 67, so the try at 40 falls inside.
    for (int i = 0; i < 5; ++i) f.authority.attempt("x", "p", "P", 37);
    f.authority.forgetAll();
    EXPECT_EQ(f.authority.attempt("x", "p", "P", 40).kind, PairingOutcome::Kind::tooManyTries);
}

TEST(PairingAuthorityTest, ShowWindow) {
    struct Case {
        double showAgainAt;  // < 0: not shown again
        double attemptAt;
        bool pairs;
    };
    // A code works for 120 after it was last shown, with the end itself excluded. Showing it again
    // at 100 keeps the same digits and moves the end to 220.
    const Case cases[] = {{-1, 119.9, true}, {-1, 120, false}, {100, 219.9, true}, {100, 220, false}};
    for (const auto& c : cases) {
        Fixture f;
        auto code = f.authority.showCode(0);
        if (c.showAgainAt >= 0) {
            EXPECT_EQ(f.authority.showCode(c.showAgainAt), code);
        }
        auto outcome = f.authority.attempt(code, "p", "P", c.attemptAt);
        EXPECT_EQ(outcome.kind == PairingOutcome::Kind::paired, c.pairs) << c.attemptAt;
        if (!c.pairs) {
            EXPECT_EQ(outcome, PairingOutcome::notShowing());
        }
    }
    // An expired code is replaced and its failures cleared.
    Fixture f;
    f.authority.showCode(0);
    f.authority.attempt("bad", "p", "P", 1);
    // The first code ran out at 120, so at 200 a second one is drawn instead of the first being
    // extended.
    EXPECT_EQ(f.authority.showCode(200), "222222");
    EXPECT_EQ(f.authority.failures(), 0);
}

TEST(PairingAuthorityTest, PairingReplacesAndRevokes) {
    Fixture f;
    auto code = f.authority.showCode(0);
    auto first = f.authority.attempt(code, "phone-a", "A", 1);
    ASSERT_EQ(first.kind, PairingOutcome::Kind::paired);
    EXPECT_EQ(f.authority.phoneID(*first.token), "phone-a");  // found, and remembered
    // A code serves one pairing only.
    EXPECT_EQ(f.authority.attempt(code, "phone-b", "B", 2), PairingOutcome::notShowing());

    // Each pairing uses up its code, so a new one is shown in the argument before every attempt.
    f.authority.attempt(f.authority.showCode(3), "phone-b", "B", 3);
    auto again = f.authority.attempt(f.authority.showCode(4), "phone-a", "A2", 4);
    ASSERT_EQ(again.kind, PairingOutcome::Kind::paired);
    ASSERT_EQ(f.authority.phones().size(), 2u);
    // Pairing phone-a again removes its old entry and adds the new one at the end, so an id
    // appears once and phone-b moves to the front.
    EXPECT_EQ(f.authority.phones()[0].id, "phone-b");
    EXPECT_EQ(f.authority.phones()[1], (PairedPhone{"phone-a", "A2", again.token->fingerprint()}));
    // This token was looked up while it was valid. A remembered find must not outlive the pairing
    // it came from.
    EXPECT_EQ(f.authority.phoneID(*first.token), std::nullopt);
    EXPECT_EQ(f.authority.phoneID(*again.token), "phone-a");
    EXPECT_TRUE(f.authority.admits(*again.token));

    EXPECT_TRUE(f.authority.revoke(*again.token));
    EXPECT_FALSE(f.authority.revoke(*again.token));
    EXPECT_FALSE(f.authority.admits(*again.token));
}

// Tokens found are remembered (more phones than places to remember them),
// never strangers', and every answer still follows the phones paired now.
TEST(PairingAuthorityTest, FoundTokensAnswerAsThePhonesPairedNow) {
    std::vector<PairedPhone> phones;
    for (uint8_t i = 1; i <= 10; ++i) phones.push_back({"p" + std::to_string(i), "P", tokenOf(i).fingerprint()});
    PairingAuthority authority(phones, [] { return std::string("123456"); });
    // The second round repeats every lookup after the first has had the chance to remember it, and
    // the answers must not change.
    for (int round = 0; round < 2; ++round) {
        for (uint8_t i = 1; i <= 10; ++i) EXPECT_EQ(authority.phoneID(tokenOf(i)), "p" + std::to_string(i));
        EXPECT_EQ(authority.phoneID(tokenOf(0)), std::nullopt);  // all zeros, as an unused place holds
        EXPECT_EQ(authority.phoneID(tokenOf(99)), std::nullopt);
    }
    EXPECT_TRUE(authority.revoke(tokenOf(10)));
    EXPECT_FALSE(authority.admits(tokenOf(10)));
    EXPECT_TRUE(authority.admits(tokenOf(9)));
    authority.forgetAll();
    EXPECT_FALSE(authority.admits(tokenOf(9)));
}

TEST(PairingAuthorityTest, TalkingPhones) {
    PairingAuthority authority({{"a", "A", tokenOf(1).fingerprint()}, {"b", "B", tokenOf(2).fingerprint()}},
                               [] { return std::string("123456"); });
    authority.heard(tokenOf(1), 10);
    authority.heard(tokenOf(2), 12);
    authority.heard(tokenOf(9), 13);  // nobody's token
    auto ids = [&](double now) {
        std::vector<std::string> out;
        for (const auto& p : authority.talkingPhones(now)) out.push_back(p.id);
        return out;
    };
    // The phone last heard comes first. At 15.9 phone a has been silent for 5.9 and still counts,
    // while at 16 it reaches 6 and drops out.
    EXPECT_EQ(ids(15.9), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids(16), (std::vector<std::string>{"b"}));
    EXPECT_EQ(authority.talkingPhone(18), std::nullopt);
    authority.revoke(tokenOf(2));
    // Revoked phones leave at once: b was heard at 12 and would otherwise still count at 13.
    EXPECT_EQ(ids(13), (std::vector<std::string>{"a"}));
}

TEST(ComputerKindTest, RawAndWire) {
    EXPECT_EQ(ComputerKinds::fromRawValue("ipad"), ComputerKind::ipad);
    EXPECT_EQ(ComputerKinds::fromRawValue("IPad"), std::nullopt);
    // A mac sends no kind at all, so a missing kind reads back as mac, and so does a name that is
    // not known.
    EXPECT_EQ(ComputerKinds::wire(ComputerKind::mac), std::nullopt);
    EXPECT_EQ(ComputerKinds::wire(ComputerKind::windows), "windows");
    EXPECT_EQ(ComputerKinds::fromWire(std::nullopt), ComputerKind::mac);
    EXPECT_EQ(ComputerKinds::fromWire("toaster"), ComputerKind::mac);
    EXPECT_EQ(ComputerKinds::fromWire("iphone"), ComputerKind::iphone);
}

}  // namespace
}  // namespace mirola
