/*
 * Checks the invite link that carries a host's name, code, port and addresses, and the address
 * rules behind it. One group of tests writes sample() as JSON and a link and reads it back;
 * another edits that JSON one place at a time to find what parse() refuses, repairs or ignores.
 * The rest covers address classes, the route chosen from an invite's kind, and which network
 * interfaces supply addresses.
 */
#include "CameraCore/Link/HostInvite.h"

#include <gtest/gtest.h>

#include "CameraCore/Link/LocalAddress.h"
#include "Platform/Text/Text.h"

namespace mirola {
namespace {

// A fully valid invite. The refusal table relies on that: an edited copy fails because of its one
// edit.
HostInvite sample() {
    HostInvite invite;
    invite.name = "Studio/Mac";
    invite.id = "5B1E0F2A-0000-4000-8000-000000000001";
    invite.code = "042137";
    invite.port = 8793;
    invite.addresses = {"192.168.1.5", "10.8.0.2"};
    return invite;
}

// A link around any JSON text, as another writer might form it.
std::string linkAround(std::string_view json, std::string_view prefix = "mirola://join?d=") {
    // Nothing is checked here, so broken JSON and foreign schemes can be wrapped as well.
    return std::string(prefix) + text::base64url(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

TEST(HostInviteTest, WritesSortedCompactJsonInBase64url) {
    const HostInvite invite = sample();
    EXPECT_EQ(invite.json(),
              R"({"addresses":["192.168.1.5","10.8.0.2"],"code":"042137","id":"5B1E0F2A-0000-4000-8000-000000000001",)"
              R"("name":"Studio/Mac","port":8793,"v":1})");
    HostInvite host = invite;
    host.kind = "ipad";
    // Keys are sorted, which puts kind between id and name. When unset it is left out, as the text
    // above shows.
    EXPECT_NE(host.json().find(R"("id":"5B1E0F2A-0000-4000-8000-000000000001","kind":"ipad","name")"),
              std::string::npos);

    // Names chosen so the base64 text would hold "+", "/" and padding.
    for (std::string name : {"Mac", "Ma>>?", "M???", "Studio/Mac"}) {
        HostInvite i = invite;
        i.name = name;
        const std::string url = i.url();
        ASSERT_TRUE(url.starts_with("mirola://join?d=")) << url;
        EXPECT_EQ(url.find_first_of("+/=", 16), std::string::npos) << url;
        EXPECT_EQ(HostInvite::parse(url), i);
    }
    HostInvite zoned = invite;
    zoned.addresses = {"fe80::1%en0", "192.168.1.5"};
    HostInvite unzoned = invite;
    unzoned.addresses = {"fe80::1", "192.168.1.5"};
    // The zone does not survive the round trip: "fe80::1%en0" comes back as "fe80::1".
    EXPECT_EQ(HostInvite::parse(zoned.url()), unzoned);
    EXPECT_EQ(HostInvite::parse(host.url())->route(), InviteRoute::joinPhoneHost);
}

TEST(HostInviteTest, ReadsOnlyWellFormedInvites) {
    const std::string good = sample().json();
    // Swaps the first occurrence in the valid JSON. The text to replace must be there, since
    // replace throws when find returns npos.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string j = good;
        j.replace(j.find(from), from.size(), to);
        return linkAround(j);
    };
    // Scheme and host match in either case, a slash after the host is allowed, and d need not be
    // the first query item. Unknown JSON keys are skipped, and a null kind counts as none.
    EXPECT_TRUE(HostInvite::parse(linkAround(good, "MIROLA://JOIN?d=")));
    EXPECT_TRUE(HostInvite::parse(linkAround(good, "mirola://join/?x=1&d=")));
    EXPECT_TRUE(HostInvite::parse(with(R"("v":1)", R"("v":1,"extra":{"a":[1]})")));
    EXPECT_TRUE(HostInvite::parse(with(R"("id")", R"("kind":null,"id")")));
    // Outer spaces are kept in a name, although a name made of blanks alone is refused below.
    EXPECT_EQ(HostInvite::parse(with(R"("name":"Studio/Mac")", R"("name":" Mac ")"))->name, " Mac ");

    // The code must be six ASCII digits; the full-width ones, written as JSON escapes, do not
    // count. The port must be a number from 1 to 65535. One address that is not a string spoils
    // the invite, and so does a list in which no entry is usable.
    const std::string bad[] = {
        linkAround(good, "mirola://other?d="),
        linkAround(good, "http://join?d="),
        linkAround(good, "mirola:join?d="),
        linkAround(good, "mirola://join?e="),
        "mirola://join?d",
        "mirola://join",
        "mirola://join?d=%zz",
        "mirola://join?d=a",  // no base64 length
        "mirola://join?d=!!!!",
        linkAround("[1]"),
        with(R"("code":"042137")", R"("code":"04213")"),
        with(R"("code":"042137")", R"("code":"04213a")"),
        with(R"("code":"042137")", R"("code":"\uff10\uff14\uff12137")"),
        with(R"("port":8793)", R"("port":0)"),
        with(R"("port":8793)", R"("port":65536)"),
        with(R"("port":8793)", R"("port":"8793")"),
        with(R"("name":"Studio/Mac")", R"("name":"  \n")"),
        with(R"("id":"5B1E0F2A-0000-4000-8000-000000000001")", R"("id":"\u3000")"),
        with(R"("v":1)", R"("v":2)"),
        with(R"(,"v":1)", ""),
        with(R"("id")", R"("kind":3,"id")"),
        with(R"("10.8.0.2")", "7"),
        with(R"(["192.168.1.5","10.8.0.2"])",
             R"(["127.0.0.1","::1","0.0.0.0","::","mac.local","[fe80::1]"," 10.0.0.2","10.0.0.3:8793"])"),
    };
    for (const auto& link : bad) EXPECT_FALSE(HostInvite::parse(link)) << link;

    auto kept = HostInvite::parse(with(R"(["192.168.1.5","10.8.0.2"])", R"(["::1","fe80::1%en0","8.8.8.8"])"));
    ASSERT_TRUE(kept);
    // Unusable entries are dropped one by one while the rest stay: loopback goes, the zone is cut,
    // and a public address is kept.
    EXPECT_EQ(kept->addresses, (std::vector<std::string>{"fe80::1", "8.8.8.8"}));

    // Reads the version by itself, so it answers even where parse() gives nothing, as with version
    // 2 or another scheme. A version written as text yields none.
    EXPECT_EQ(HostInvite::claimedVersion(linkAround(R"({"v":2})")), 2);
    EXPECT_FALSE(HostInvite::parse(linkAround(R"({"v":2})")));
    EXPECT_EQ(HostInvite::claimedVersion(linkAround(R"({"v":1})", "other://x?d=")), 1);
    EXPECT_FALSE(HostInvite::claimedVersion(linkAround(R"({"v":"1"})")));
    EXPECT_FALSE(HostInvite::claimedVersion("mirola://join"));
}

TEST(HostInviteTest, AddressClasses) {
    // Takes both ends of the shared ranges, such as 172.16 to 172.31 and 100.64 to 100.127; the
    // next list has the first address past each. An IPv4 address mapped into IPv6 is judged by its
    // IPv4 part.
    for (std::string_view yes : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1",
                                 "100.64.0.1", "100.127.255.255", "fd12::1", "fe80::1%en0", "::ffff:192.168.1.1"})
        EXPECT_TRUE(HostInvite::isPrivateLiteral(yes)) << yes;
    for (std::string_view no : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "127.0.0.1", "2001:db8::1", "::1",
                                "[192.168.0.1]", "mac.local", "", "0.0.0.0", "::", " 10.0.0.1"})
        EXPECT_FALSE(HostInvite::isPrivateLiteral(no)) << no;
    // fe80::/10 runs up to febf, so fec0 is just outside. In the same way fc00::/7 covers fc and
    // fd but not fe.
    EXPECT_TRUE(HostInvite::isLinkLocalLiteral("febf::1"));
    EXPECT_FALSE(HostInvite::isLinkLocalLiteral("fec0::1"));
    EXPECT_TRUE(HostInvite::isUniqueLocalLiteral("fc00::1"));
    EXPECT_FALSE(HostInvite::isUniqueLocalLiteral("fe00::1"));
    EXPECT_EQ(HostInvite::withoutZone("fe80::1%en0"), "fe80::1");
}

TEST(HostInviteTest, RoutesAndKinds) {
    // Wire kinds and Bonjour roles ignore case, and an unknown or absent kind falls back to
    // pairing a computer.
    EXPECT_EQ(InviteRoutes::fromWireKind("IPad"), InviteRoute::joinPhoneHost);
    EXPECT_EQ(InviteRoutes::fromWireKind("iphone"), InviteRoute::joinPhoneHost);
    EXPECT_EQ(InviteRoutes::fromWireKind("windows"), InviteRoute::pairComputer);
    EXPECT_EQ(InviteRoutes::fromWireKind("toaster"), InviteRoute::pairComputer);
    EXPECT_EQ(InviteRoutes::fromWireKind(std::nullopt), InviteRoute::pairComputer);
    EXPECT_EQ(InviteRoutes::fromBonjourRole("HOST"), InviteRoute::joinPhoneHost);
    EXPECT_EQ(InviteRoutes::fromBonjourRole("guest"), InviteRoute::pairComputer);
    HostInvite invite = sample();
    invite.kind = "IPad";
    EXPECT_EQ(invite.computer(), ComputerKind::mac);  // not one of the raw kind texts
    // The route folds case where computer() does not, so the same "IPad" still leads to a phone
    // host.
    EXPECT_EQ(invite.route(), InviteRoute::joinPhoneHost);
    EXPECT_EQ(HostInvite::phoneHostKind(true), "ipad");

    // Without a name the invite is called "Mac", and the port is filled in. A five-digit code or
    // an empty address list gives no invite.
    auto mine = HostInvite::forComputer(std::nullopt, "ID", "123456", {"192.168.1.5"});
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->name, "Mac");
    EXPECT_EQ(mine->port, 8793);
    EXPECT_FALSE(mine->kind);
    EXPECT_FALSE(HostInvite::forComputer("Desk", "ID", "12345", {"192.168.1.5"}));
    EXPECT_FALSE(HostInvite::forComputer("Desk", "ID", "123456", {}));
}

TEST(HostInviteTest, LinuxInterfacesInTheInviteAndPanel) {
    using LocalAddress::InterfaceRole;
    using Entries = std::vector<InterfaceAddress>;
    const Entries linuxHost = {
        {"lo", "127.0.0.1"},         {"docker0", "172.17.0.1"},     {"br-3f2a", "172.18.0.1"},
        {"virbr0", "192.168.122.1"}, {"veth12ab", "169.254.9.9"},   {"tun0", "10.8.0.2"},
        {"wlp2s0", "192.168.1.20"},  {"wlp2s0", "fe80::2%wlp2s0"},  {"enp3s0", "10.0.0.5"},
    };
    // The order is not that of the input: enp3s0 stands last there and comes first here, ahead of
    // Wi-Fi and then the tunnel. Loopback and the container and virtual machine bridges are
    // missing.
    EXPECT_EQ(LocalAddress::inviteAddresses(linuxHost),
              (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "10.8.0.2"}));
    EXPECT_EQ(LocalAddress::choose(linuxHost), "10.0.0.5");

    const Entries wifiOnly = {{"docker0", "172.17.0.1"}, {"wlan0", "fe80::3%wlan0"}, {"eth1", "169.254.2.2"},
                              {"wlan0", "192.168.1.21"}, {"lo", "::1"}};
    EXPECT_EQ(LocalAddress::inviteAddresses(wifiOnly),
              (std::vector<std::string>{"192.168.1.21", "169.254.2.2", "fe80::3%wlan0"}));
    EXPECT_EQ(LocalAddress::choose({{"eth1", "169.254.2.2"}, {"wlan0", "192.168.1.21"}, {"docker0", "172.17.0.1"}}),
              "192.168.1.21");

    // The computer's own invite from the real interfaces: dialable literals only.
    for (const auto& a : LocalAddress::currentInviteAddresses()) EXPECT_TRUE(HostInvite::isPrivateLiteral(a)) << a;

    // Near misses show how names are matched: "lo" and "lo0" are left out but "lowpan0" is not,
    // and "br-3f2a" is left out while "br0" counts as other.
    const std::pair<std::string_view, InterfaceRole> roles[] = {
        {"en0", InterfaceRole::localNetwork},   {"eth0", InterfaceRole::localNetwork},
        {"wlo1", InterfaceRole::localNetwork},  {"lo", InterfaceRole::leftOut},
        {"lo0", InterfaceRole::leftOut},        {"lowpan0", InterfaceRole::other},
        {"awdl0", InterfaceRole::leftOut},      {"llw0", InterfaceRole::leftOut},
        {"docker0", InterfaceRole::leftOut},    {"br-3f2a", InterfaceRole::leftOut},
        {"virbr0", InterfaceRole::leftOut},     {"br0", InterfaceRole::other},
        {"utun3", InterfaceRole::other},
    };
    for (const auto& [name, role] : roles) EXPECT_EQ(LocalAddress::roleOf(name), role) << name;
}

}  // namespace
}  // namespace mirola
