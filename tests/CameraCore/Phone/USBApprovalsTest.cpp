/*
 * Exercises the rules that decide whether a Mac may talk to the phone: the list of approved Macs,
 * the memory of refusals, the quiet time after a refusal, and the cleaning and storing of what is
 * shown and saved. Times are plain numbers handed to each call, so the tests pick exact boundaries
 * without a clock or queue. A refusal works twice over: it holds its own key back for 600 seconds
 * and stops questions about unknown keys for 30. Approved keys are let through before either is
 * looked at.
 */
#include "CameraCore/Phone/USBApprovals.h"

#include <gtest/gtest.h>

using namespace mirola;
using Verdict = USBApprovals::Verdict;

namespace {

// Distinct keys for distinct non-negative numbers: key(1) ends in "11" and key(11) in "111", since
// the whole number follows its last digit.
std::string key(int n) { return std::string(63, 'a') + static_cast<char>('0' + n % 10) + std::to_string(n); }
// Giving an id lets two entries share it while their keys differ, which the deduplication test
// relies on.
USBApprovedMac mac(int n, std::string id = "") {
    return {key(n), id.empty() ? "id" + std::to_string(n) : id, "Mac " + std::to_string(n), std::nullopt};
}

}  // namespace

TEST(USBApprovals, VerdictOrderQuietTimeAndRefusalMemory) {
    // The refusal at 100 sets both limits used below: quiet time ends at 130 and the refusal of
    // key(2) at 700.
    USBApprovals a({mac(1)});
    // Approved: allowed even when the phone cannot ask or is in quiet time.
    a.decline(key(2), 100);
    EXPECT_EQ(a.verdict(key(1), false, 100), Verdict::allow);
    EXPECT_EQ(a.verdict(key(1), true, 101), Verdict::allow);

    struct Case {
        const char* name;
        std::string key;
        bool canAsk;
        double now;
        Verdict verdict;
    };
    // Both limits are exclusive: 129.9 is still quiet and 130 is not, 699.9 is still refused and
    // 700 is not.
    const Case cases[] = {
        {"unknown, cannot ask", key(3), false, 500, Verdict::refuse},
        {"unknown in quiet time", key(3), true, 129.9, Verdict::refuse},
        {"unknown at the end of quiet time", key(3), true, 130, Verdict::ask},
        {"declined key still remembered", key(2), true, 699.9, Verdict::refuse},
        {"declined key at its until", key(2), true, 700, Verdict::ask},
    };
    for (const auto& c : cases) EXPECT_EQ(a.verdict(c.key, c.canAsk, c.now), c.verdict) << c.name;

    // Approving a turned-down key lifts its refusal but not the quiet time.
    a.approve(key(2), "id2", "Two", std::nullopt);
    EXPECT_TRUE(a.turnedDown().empty());
    EXPECT_EQ(a.quietUntil(), 130);
    EXPECT_EQ(a.verdict(key(2), false, 110), Verdict::allow);
    // key(4) was never declined and the phone can ask, so only the quiet time can refuse it here.
    // The verdict taken at 700 above did not clear that time.
    EXPECT_EQ(a.verdict(key(4), true, 110), Verdict::refuse);

    // Same key and same time as the check above, so the change to ask shows that the quiet time
    // goes with the list.
    a.forgetAll();
    EXPECT_TRUE(a.macs().empty());
    EXPECT_EQ(a.verdict(key(4), true, 110), Verdict::ask);
}

TEST(USBApprovals, ApproveReplacesByIdKeepsPositionAndCapsLists) {
    USBApprovals a({mac(1), mac(2), mac(3)});
    // A Mac with a new key under a listed id: old entry out, new one at the end.
    a.approve(key(9), "id1", "One again", "mac");
    ASSERT_EQ(a.macs().size(), 3u);
    EXPECT_EQ(a.macs()[0].key, key(2));
    EXPECT_EQ(a.macs()[2], (USBApprovedMac{key(9), "id1", "One again", "mac"}));
    // A listed key is updated in place.
    a.approve(key(2), "id2", "Two renamed", std::nullopt);
    EXPECT_EQ(a.macs()[0].name, "Two renamed");

    USBApprovals many;
    // One more than the 16 kept, so key(0) is pushed out.
    for (int i = 0; i < 17; ++i) many.approve(key(i), "id" + std::to_string(i), "m", std::nullopt);
    ASSERT_EQ(many.macs().size(), 16u);
    EXPECT_EQ(many.macs().front().key, key(1));  // the oldest went
    // One more than the 32 refusals kept; the loop index doubles as the time of refusal, and "no0"
    // is the one dropped.
    for (int i = 0; i < 33; ++i) many.decline("no" + std::to_string(i), i);
    ASSERT_EQ(many.turnedDown().size(), 32u);
    EXPECT_EQ(many.turnedDown().front().first, "no1");
    // Declining again moves the key to the back with a new time.
    many.decline("no1", 50);
    // 650 is the new refusal time 50 plus 600 seconds.
    EXPECT_EQ(many.turnedDown().back(), (std::pair<std::string, double>{"no1", 650}));
    EXPECT_EQ(many.turnedDown().size(), 32u);
}

TEST(USBApprovals, StoredListIsDeduplicatedByIdButNotCut) {
    // The later of two entries with id "A" wins and keeps its own place, leaving keys 2 and 3.
    std::vector<USBApprovedMac> stored{mac(1, "A"), mac(2, "B"), mac(3, "A")};
    USBApprovals a(stored);
    ASSERT_EQ(a.macs().size(), 2u);
    EXPECT_EQ(a.macs()[0].key, key(2));
    EXPECT_EQ(a.macs()[1].key, key(3));

    std::vector<USBApprovedMac> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(mac(i));
    USBApprovals b(twenty);
    EXPECT_EQ(b.macs().size(), 20u);
    // Loading kept all twenty; the next approval makes 21 and cuts the list to 16, dropping the
    // five oldest.
    b.approve(key(99), "id99", "new", std::nullopt);
    EXPECT_EQ(b.macs().size(), 16u);
    EXPECT_EQ(b.macs().back().key, key(99));
}

TEST(USBApprovals, RenameAndForget) {
    USBApprovals a({mac(1), mac(2)});
    // The result says whether anything changed: the same name and kind give false, as does an
    // unlisted key, while a new kind alone is enough for true.
    EXPECT_FALSE(a.rename(key(1), "Mac 1", std::nullopt));
    EXPECT_FALSE(a.rename(key(7), "Other", std::nullopt));
    EXPECT_TRUE(a.rename(key(1), "Mac 1", "mac"));
    EXPECT_TRUE(a.rename(key(1), "Desk", "mac"));
    EXPECT_EQ(a.macs()[0], (USBApprovedMac{key(1), "id1", "Desk", "mac"}));

    a.decline(key(5), 0);
    a.forget(key(1));
    a.forgetMac("id2");
    EXPECT_TRUE(a.macs().empty());
    EXPECT_EQ(a.turnedDown().size(), 1u);  // forgetting leaves refusals alone
    EXPECT_EQ(a.quietUntil(), 30);
}

TEST(USBApprovals, DisplayNameDropsControlsAndTrims) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  Office\nMac\t ", "OfficeMac"},
        {"\n\t", "Unnamed computer"},
        {"", "Unnamed computer"},
        {"Desk\xE2\x80\x8B Mac", "Desk Mac"},             // zero-width space (Cf) dropped
        {"\xE2\x80\x83Studio\xC2\xA0", "Studio"},          // em space and no-break space trimmed (Zs)
        {"Line\xE2\x80\xA8Two\xC2\x85", "LineTwo"},        // U+2028 and NEL
        {"Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(USBApprovals::displayName(c.in), c.out) << c.in;
}

TEST(USBApprovedList, StoredFormRoundTrips) {
    std::vector<USBApprovedMac> macs{{key(1), "id1", "One \"quoted\"", "mac"}, {key(2), "id2", "Two", std::nullopt}};
    const std::string text = USBApprovedList::json(macs);
    // The search starts at "id2" because the first entry does have a kind.
    EXPECT_EQ(text.find("\"kind\"", text.find("id2")), std::string::npos);  // absent kind left out
    EXPECT_EQ(USBApprovedList::parse(text), macs);
    // Entries missing a required text are skipped; anything but an array is refused.
    auto partial = USBApprovedList::parse(R"([{"key":"k","id":"i"},{"key":"k","id":"i","name":"n","kind":3},7])");
    // Only the middle entry survives: the first has no name and 7 is no object. A kind that is not
    // text costs the entry its kind, not its place.
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, (std::vector<USBApprovedMac>{{"k", "i", "n", std::nullopt}}));
    EXPECT_FALSE(USBApprovedList::parse("{}"));
    EXPECT_FALSE(USBApprovedList::parse("[{"));
}
