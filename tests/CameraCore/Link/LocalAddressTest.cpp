/*
 * Checks how the machine's interface addresses are listed and how one address, or a short ordered
 * list, is picked from them. The first test reads the live interfaces, while the others feed in
 * hand-written name and address pairs, so their results do not depend on the machine.
 */
#include "CameraCore/Link/LocalAddress.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

TEST(LocalAddressTest, InterfacesOfThisMachine) {
    // Loopback is up on every machine the tests run on.
    auto v4 = LocalAddress::interfaces(false);
    EXPECT_NE(std::find_if(v4.begin(), v4.end(), [](const auto& e) { return e.address == "127.0.0.1"; }), v4.end());
    for (const auto& e : v4) EXPECT_EQ(e.address.find(':'), std::string::npos) << e.address;
    // With true the list may grow but not shrink. Equal sizes pass, as on a machine that has
    // nothing extra to add.
    EXPECT_GE(LocalAddress::interfaces(true).size(), v4.size());
}

TEST(LocalAddressTest, PanelAddress) {
    using Entries = std::vector<InterfaceAddress>;
    // Names compare by number, so en2 beats en10 although it is listed later. A 169.254 address is
    // passed over even when its name sorts first, and with no usable "en" entry there is no
    // answer.
    const std::pair<Entries, std::optional<std::string>> cases[] = {
        {{{"en10", "10.0.0.10"}, {"en2", "10.0.0.2"}}, "10.0.0.2"},
        {{{"en0", "169.254.1.1"}, {"EN1", "10.0.0.3"}}, std::nullopt},  // "EN1" is not an "en" name
        {{{"en1", "169.254.1.1"}, {"en1", "10.0.0.4"}}, "10.0.0.4"},
        {{{"lo0", "127.0.0.1"}, {"utun0", "10.8.0.1"}}, std::nullopt},
        {{{"en3", "192.168.0.3"}, {"en3", "192.168.0.4"}}, "192.168.0.3"},
    };
    for (const auto& [entries, expected] : cases) EXPECT_EQ(LocalAddress::choose(entries), expected);
    EXPECT_LT(LocalAddress::compareNames("en2", "en10"), 0);
    // The comparison ignores case, although choose does not accept "EN1" as a name.
    EXPECT_LT(LocalAddress::compareNames("EN2", "en3"), 0);
    EXPECT_EQ(LocalAddress::compareNames("en02", "en2"), 0);
}

TEST(LocalAddressTest, InviteAddresses) {
    // Stand-in for the invite's literal test: private IPv4 and fe80::/10 or fc00::/7.
    auto isPrivate = [](std::string_view a) {
        return a.starts_with("192.168.") || a.starts_with("10.") || a.starts_with("169.254.") ||
               a.starts_with("fe80:") || a.starts_with("fd");
    };
    const std::vector<InterfaceAddress> example = {
        {"en0", "192.168.1.5"}, {"utun3", "10.8.0.2"}, {"en0", "169.254.3.4"},
        {"en0", "fe80::1%en0"}, {"awdl0", "fe80::2%awdl0"}};
    // The 169.254 address comes after the other IPv4 ones, and both fe80 entries are absent
    // although isPrivate accepts them.
    EXPECT_EQ(LocalAddress::inviteAddresses(example, isPrivate),
              (std::vector<std::string>{"192.168.1.5", "10.8.0.2", "169.254.3.4"}));

    const std::vector<InterfaceAddress> mixed = {
        {"utun1", "fd00::1"},       {"en0", "fe80::1%en0"}, {"llw0", "10.0.0.9"}, {"en10", "10.0.0.10"},
        {"en2", "10.0.0.2"},        {"en2", "10.0.0.2"},    {"en0", "8.8.8.8"}};
    EXPECT_EQ(LocalAddress::inviteAddresses(mixed, isPrivate),
              (std::vector<std::string>{"10.0.0.2", "10.0.0.10", "fe80::1%en0"}));
    // Without a predicate nothing counts as private, so the result is empty rather than
    // unfiltered.
    EXPECT_TRUE(LocalAddress::inviteAddresses(mixed, nullptr).empty());
}

}  // namespace
}  // namespace mirola
