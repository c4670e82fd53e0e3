/*
 * Checks how a pairing link becomes a computer to dial, which of its addresses are tried and in
 * what order, and what the user is told when that fails. Links are mostly built with an invite's
 * own url() and then read back, so writing and reading are tested together. Texts are compared to
 * the letter, so a change of wording has to be made here too. The last two tests cover joining a
 * phone host, which has its own address order and words.
 */
#include "CameraCore/Phone/InviteDial.h"

#include <gtest/gtest.h>

#include "Platform/Text/Text.h"

using namespace mirola;
using Kind = InviteDial::Reading::Kind;

namespace {

// Valid as it stands: no kind, a six-digit code, a private address, and the same port the tests
// pass as the expected one. A case that changes one field can therefore lay the result to that
// field.
HostInvite invite(std::vector<std::string> addresses = {"192.168.1.9"}) {
    HostInvite i;
    i.name = "Office Mac";
    i.id = "MAC-1";
    i.code = "123456";
    i.port = 8793;
    i.addresses = std::move(addresses);
    return i;
}

std::string linkOfJSON(const std::string& json) {
    return "mirola://join?d=" + text::base64url({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

std::vector<std::string> hosts(const std::vector<MacAddress>& list) {
    std::vector<std::string> out;
    for (const MacAddress& a : list) out.push_back(a.host);
    return out;
}

}  // namespace

TEST(InviteDial, ReadingLinks) {
    HostInvite phone = invite();
    phone.kind = "iphone";
    HostInvite windows = invite();
    windows.kind = "Windows";
    HostInvite wrongPort = invite();
    wrongPort.port = 8795;
    HostInvite fiveDigits = invite();
    fiveDigits.code = "12345";
    HostInvite arabicDigit = invite();
    arabicDigit.code = "12345\u0663";

    std::string upper = invite().url();
    upper.replace(0, 13, "MIROLA://Join");

    struct Case {
        const char* name;
        std::string url;
        Kind kind;
        std::string words;
    };
    const std::string broken(ComputerWords::brokenInvite);
    // Text that is no mirola link gives notAnInvite without words, while a mirola link with an
    // unusable payload gives a problem with words for the user. Version 2 has words of its own,
    // although its other fields would pass.
    const Case cases[] = {
        {"plain", invite().url(), Kind::invite, ""},
        {"upper-case scheme and host", upper, Kind::invite, ""},
        {"web link", "https://join/?d=x", Kind::notAnInvite, ""},
        {"not a link", "hello there", Kind::notAnInvite, ""},
        {"phone host", phone.url(), Kind::joinPhoneHost, ""},
        {"windows as written", windows.url(), Kind::invite, ""},
        {"cable port", wrongPort.url(), Kind::problem, broken},
        {"five digits", fiveDigits.url(), Kind::problem, broken},
        {"non-ASCII digit", arabicDigit.url(), Kind::problem, broken},
        {"public addresses only", invite({"203.0.113.5"}).url(), Kind::problem, broken},
        {"newer version",
         linkOfJSON(R"({"v":2,"name":"X","id":"i","code":"123456","port":8793,"addresses":["10.0.0.1"]})"),
         Kind::problem, std::string(ComputerWords::newerInvite)},
        {"garbage payload", "mirola://join?d=@@", Kind::problem, broken},
    };
    for (const Case& c : cases) {
        auto r = InviteDial::read(c.url, InviteSource::link, 8793);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.words, c.words) << c.name;
    }
    // The kind as written: "Windows" is none known here, "mac" is a Mac,
    // and no kind at all (a desktop's own invite) names no kind either.
    auto win = InviteDial::read(windows.url(), InviteSource::link, 8793);
    ASSERT_TRUE(win.dial);
    EXPECT_EQ(win.dial->kind, std::nullopt);
    EXPECT_TRUE(win.dial->asksFirst());
    HostInvite mac = invite();
    mac.kind = "mac";
    EXPECT_EQ(InviteDial::make(mac, InviteSource::scanned, 8793)->kind, ComputerKind::mac);
    EXPECT_EQ(InviteDial::make(invite(), InviteSource::scanned, 8793)->kind, std::nullopt);

    // A phone host is never a pairing, also when handed over directly.
    EXPECT_FALSE(InviteDial::make(phone, InviteSource::scanned, 8793));
    HostInvite pad = invite();
    pad.kind = "IPad";
    // "IPad" is refused as a phone host despite its capitals, whereas "Windows" above is accepted
    // but not matched to a known kind.
    EXPECT_FALSE(InviteDial::make(pad, InviteSource::scanned, 8793));
}

TEST(InviteDial, AddressesAndNames) {
    std::vector<std::string> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back("10.0.0." + std::to_string(i));
    EXPECT_EQ(InviteDial::tryable(ten).size(), 8u);
    // FD00::1 repeats the first address in capitals, and the zone is cut from fe80::1%en0, since a
    // zone has meaning only on the machine it was written on. The entry with a port, the public
    // address, loopback and the host name are dropped.
    EXPECT_EQ(hosts(InviteDial::tryable({"fd00::1", "FD00::1", "10.0.0.5:8793", "fe80::1%en0", "8.8.8.8",
                                         "127.0.0.1", "host.local"})),
              (std::vector<std::string>{"fd00::1", "fe80::1"}));

    const std::string fortyOne = "abcdefghijklmnopqrstuvwxyzabcdefghijklmno";
    ASSERT_EQ(fortyOne.size(), 41u);
    // The ellipsis counts towards the limit of 40: 41 letters become 39 and the mark, while 40
    // stay whole.
    EXPECT_EQ(InviteDial::cleanName(fortyOne), fortyOne.substr(0, 39) + "\u2026");
    EXPECT_EQ(InviteDial::cleanName(fortyOne.substr(0, 40)), fortyOne.substr(0, 40));
    EXPECT_EQ(InviteDial::cleanName("   Office\n   Mac"), "Office Mac");
    // Characters are what the user sees: a flag counts once.
    const std::string flags = std::string(38, 'x') + "\U0001F1EB\U0001F1F7\U0001F1EB\U0001F1F7";
    // 38 letters and two flags make exactly 40, although the flags are four code points.
    EXPECT_EQ(InviteDial::cleanName(flags), flags);
}

TEST(InviteDial, DiallingOrderAndProblems) {
    auto dial = InviteDial::make(invite({"fe80::1", "fe80::2%en3"}), InviteSource::scanned, 8793);
    ASSERT_TRUE(dial);
    // A link-local address can't be dialled without an interface, so with none given nothing is
    // left to dial. With en0 both addresses get that zone, also the one that came with %en3.
    EXPECT_FALSE(dial->dialing(std::nullopt));
    auto onEn0 = dial->dialing(std::string("en0"));
    ASSERT_TRUE(onEn0);
    EXPECT_EQ(hosts(onEn0->addresses), (std::vector<std::string>{"fe80::1%en0", "fe80::2%en0"}));
    EXPECT_FALSE(dial->dialing(std::string("bad zone!")));
    auto mixed = InviteDial::make(invite({"fe80::1", "10.0.0.2"}), InviteSource::scanned, 8793);
    EXPECT_EQ(hosts(mixed->dialing(std::nullopt)->addresses), (std::vector<std::string>{"10.0.0.2"}));

    // The answer is the first entry whose flag is set and whose name can serve as a zone: "lo"
    // fails on the flag, "bad zone" on its space.
    EXPECT_EQ(InviteDial::lanInterface({{"lo", false}, {"bad zone", true}, {"eth0", true}}), "eth0");
    EXPECT_EQ(InviteDial::lanInterface({{"eth0", false}}), std::nullopt);

    auto three = InviteDial::make(invite({"10.0.0.1", "10.0.0.2", "10.0.0.3"}), InviteSource::scanned, 8793);
    using Next = InviteDial::Next;
    // No reply moves on to the next address, until index 2, the last of three. An answer such as
    // notShowing ends the round at index 0 with two addresses left, and is carried along for the
    // words.
    EXPECT_EQ(three->next(0, std::nullopt), (Next{Next::Kind::tryAddress, 1, std::nullopt}));
    EXPECT_EQ(three->next(2, std::nullopt), (Next{Next::Kind::finished, 0, std::nullopt}));
    EXPECT_EQ(three->next(0, PairReply::notShowing()), (Next{Next::Kind::finished, 0, PairReply::notShowing()}));

    EXPECT_EQ(three->problem(std::nullopt), std::string(ComputerWords::cannotReach));
    EXPECT_EQ(three->problem(PairReply::paired(PairingToken::random(), "id", "n", std::nullopt)), std::nullopt);
    // An invite that names no kind is worded for any computer; one that
    // names a Mac, for a Mac.
    EXPECT_EQ(three->problem(PairReply::notShowing()),
              "Open Mirola on your computer so it shows the code, then try again. It\u2019s in the tray.");
    EXPECT_EQ(three->problem(PairReply::tooManyTries(30)),
              "Too many tries. Wait 30 seconds, then scan the new code on your computer.");
    EXPECT_EQ(three->problem(PairReply::wrongCode(2)),
              "That code has changed. Scan the new one on your computer. 2 tries left.");
    InviteDial link = *three;
    link.source = InviteSource::link;
    link.kind = ComputerKind::mac;
    EXPECT_EQ(link.problem(PairReply::wrongCode(1)),
              "That link\u2019s code has changed. Scan the new one on your Mac. 1 try left.");
}

TEST(JoinPlan, AddressOrderAndLocalRanges) {
    HostInvite host = invite({"fe80::2", "192.168.1.9", "203.0.113.5", "FD00::1"});
    // The address in the second argument goes first and isn't repeated, the link-local one is
    // tried once per interface, and the public one is left out. In the next call there are no
    // interfaces, so fe80::2 falls away, and FD00::1 counts as the fd00::1 already listed.
    EXPECT_EQ(JoinPlan::addressesToTry(host, {"192.168.1.9"}, {"en0", "en1"}),
              (std::vector<std::string>{"192.168.1.9", "fe80::2%en0", "fe80::2%en1", "FD00::1"}));
    EXPECT_EQ(JoinPlan::addressesToTry(host, {"fd00::1"}, {}), (std::vector<std::string>{"fd00::1", "192.168.1.9"}));

    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {{"100.127.255.255", true}, {"100.128.0.1", false}, {"169.253.1.1", false},
                          {"169.254.0.1", true},     {"172.31.0.1", true},   {"172.32.0.1", false},
                          {"fe80::1%en0", true},     {"febf::1", true},      {"fec0::1", false},
                          {"fc00::1", true},         {"2001:db8::1", false}, {"mac.local", false}};
    for (const Case& c : cases) EXPECT_EQ(JoinPlan::isLocal(c.address), c.local) << c.address;
}

TEST(JoinProblem, WordsPerReplyAndSource) {
    HostInvite pad = invite();
    pad.name = "Ana’s iPad";
    pad.kind = "ipad";
    using P = JoinProblem;
    // The flag is true here, where no reply came at all, and false for the two replies compared in
    // full below.
    EXPECT_EQ(P::after(std::nullopt, pad, JoinSource::typed, "iPhone"),
              (P{"Can\u2019t reach Ana’s iPad. Check that it\u2019s hosting, on the same network as this iPhone.", true}));
    EXPECT_EQ(P::after(PairReply::paired(PairingToken::random(), "i", "n", std::nullopt), pad, JoinSource::link, "x"),
              std::nullopt);
    EXPECT_EQ(P::after(PairReply::tooManyTries(12), pad, JoinSource::scanned, "x"),
              (P{"Too many tries. Wait 12 seconds, then try the new code Ana’s iPad shows.", false}));
    EXPECT_EQ(P::after(PairReply::notShowing(), pad, JoinSource::scanned, "x"),
              (P{"Ana’s iPad isn\u2019t showing a code. Start hosting there, then try again.", false}));
    EXPECT_EQ(P::after(PairReply::wrongCode(2), pad, JoinSource::scanned, "x")->words,
              "That code has changed. Scan the new one on your iPad. 2 tries left.");
    EXPECT_EQ(P::after(PairReply::wrongCode(1), pad, JoinSource::link, "x")->words,
              "That link\u2019s code has changed. Scan the new one on your iPad. 1 try left.");
    // A typed code is called wrong, where a scanned or linked one is said to have changed. Zero
    // tries take the plural.
    EXPECT_EQ(P::after(PairReply::wrongCode(0), pad, JoinSource::typed, "x")->words,
              "That code isn\u2019t right. 0 tries left.");
}
