// Orders to phones, their reported states, marks and seats, on a book with
// the clock given by the test.
#include "CameraCore/Takes/RecordOrders.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirola {
namespace {

// Drives a recorder book through a take and checks both ends of the exchange with phones: the
// header text a seated phone gets on a heartbeat, and the tile marks that follow from what it
// reports back. A book is begun with a desk, then given its seats, and only then asked for
// headers, orders or marks; times are in seconds, while orders carry microseconds. The last tests
// leave the book aside to check the parsing of order text and the numbering of seats.
const std::string take = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
using Headers = std::vector<std::pair<std::string, std::string>>;

class RecordBookTest : public testing::Test {
protected:
    // The Wi-Fi phone's name holds a colon and a space so that its header shows the escaping; the
    // cabled phone has no name.
    void SetUp() override {
        book_.begin(RecordDesk(take, 5'000'000, RecordChoice::programAndCameras));
        book_.seat({{"wifi", {1, "Front: Cam"}}, {"cable", {2, ""}}});
    }
    Headers beat(const std::string& device, double now, bool onWiFi = true,
                 std::optional<std::string> state = std::nullopt) {
        return book_.heartbeatHeaders(device, onWiFi, state, now);
    }
    RecorderBook book_;
};

// A silent phone is marked 3 s after its first order: ordered at 10, it has no mark at 12.9 and
// one at 13.0. The stop given at 20 is repeated on each heartbeat tried up to 49.9 and ends at
// exactly 50, 30 s later.
TEST_F(RecordBookTest, wifiPhoneThatAnswersNothing) {
    EXPECT_EQ(beat("wifi", 10), (Headers{{"X-Mirola-Record", "take=" + take + ";start=5000000;name=Front%3A%20Cam"},
                                         {"X-Mirola-Host-Time", "10000000"}}));
    EXPECT_TRUE(book_.marks({"wifi"}, 12.9).empty());
    EXPECT_EQ(book_.marks({"wifi"}, 13.0), (std::map<std::string, TileMark>{{"wifi", TileMark::noPhoneCopy}}));
    book_.stop(20);
    EXPECT_EQ(beat("wifi", 21)[0].second, "take=" + take + ";stop");
    EXPECT_EQ(beat("wifi", 49.9).size(), 2u);
    EXPECT_TRUE(beat("wifi", 50).empty());
    EXPECT_TRUE(book_.marks({"wifi"}, 50).empty());
    // The book forgot the take: no more orders even before 30 s would pass.
    EXPECT_FALSE(book_.isSeated("wifi"));
}

TEST_F(RecordBookTest, cabledPhoneGetsNoOrderAndRecordsOnTheComputer) {
    EXPECT_TRUE(beat("cable", 10, false).empty());
    // The cabled phone is marked without being in the list passed in. The Wi-Fi phone, seated but
    // with no heartbeat yet, gets no entry.
    EXPECT_EQ(book_.marks({}, 11), (std::map<std::string, TileMark>{{"cable", TileMark::rec}}));
    EXPECT_TRUE(beat("stranger", 10).empty());  // not seated
    EXPECT_TRUE(book_.heartbeatHeaders(std::nullopt, true, std::nullopt, 10).empty());
}

// The rows share one book and run in order, so a row that is ignored expects the mark left by the
// row before it. Moving a row changes what the later ones should expect.
TEST_F(RecordBookTest, reportedStates) {
    beat("wifi", 10);
    struct Case {
        std::string value;
        TileMark mark;
    };
    // The same id in lower case must still count as this take.
    const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const Case cases[] = {
        {"nonsense", TileMark::none},
        {(lower + ";recording"), TileMark::rec},
        {(take + ";Recording"), TileMark::rec},       // ignored: kept as before
        {(take + ";nospace;x"), TileMark::rec},       // ignored
        {(take + ";nospace"), TileMark::phoneFull},
        {"11111111-2222-3333-4444-555555555555;failed", TileMark::phoneFull},  // another take
        {(take + ";failed"), TileMark::phoneFailed},
        {(take + ";stopped"), TileMark::none},
        {(take + ";recording"), TileMark::none},      // stopped is final
    };
    for (const auto& c : cases) {
        const std::string& value = c.value;
        beat("wifi", 11, true, value);
        const auto marks = book_.marks({"wifi"}, 11);
        // A phone missing from the map counts as unmarked.
        const auto got = marks.count("wifi") ? marks.at("wifi") : TileMark::none;
        EXPECT_EQ(got, c.mark) << value;
    }
}

TEST(RecordBook, programOnlyTakeOrdersNothing) {
    RecorderBook book;
    book.begin(std::nullopt);
    book.seat({{"wifi", {1, "A"}}});
    EXPECT_TRUE(book.heartbeatHeaders("wifi", true, std::nullopt, 1).empty());
    // Nine seconds after the heartbeat a silent phone would be marked had it been given an order.
    EXPECT_TRUE(book.marks({"wifi"}, 10).empty());
    RecorderBook other;
    other.begin(RecordDesk(take, 0, RecordChoice::programOnly));
    other.seat({{"wifi", {1, "A"}}});
    EXPECT_TRUE(other.heartbeatHeaders("wifi", true, std::nullopt, 1).empty());
}

TEST(RecordBook, namesAreCutToFortyCharactersAndEncoded) {
    RecorderBook book;
    book.begin(RecordDesk(take, 1, RecordChoice::camerasOnly));
    // The first forty characters of a's name are 39 x's and a space; the space left at the cut is
    // dropped too, leaving 39.
    book.seat({{"a", {1, std::string(39, 'x') + " yyyyyyyyyy"}}, {"b", {2, "Cam \xE2\x80\x93 1"}}, {"c", {3, ""}}});
    EXPECT_EQ(book.order("a", true, 0)->name, std::string(39, 'x'));
    EXPECT_EQ(book.order("b", true, 0)->header(), "take=" + take + ";start=1;name=Cam%20%E2%80%93%201");
    EXPECT_EQ(book.order("c", true, 0)->header(), "take=" + take + ";start=1;name=");
    // Times that do not fit are clamped: below zero gives 0, too large gives the highest value.
    EXPECT_EQ(RecorderBook::micros(-1), 0u);
    EXPECT_EQ(RecorderBook::micros(1.5), 1'500'000u);
    EXPECT_EQ(RecorderBook::micros(1e300), std::numeric_limits<uint64_t>::max());
}

TEST(RecordOrderParse, phoneSideGrammar) {
    const std::string t = "take=" + take;
    struct Case {
        std::string value;
        std::optional<RecordOrder> want;
    };
    // A bad name (41 characters, only blanks, broken UTF-8) costs the order its name alone, and
    // empty or unknown fields are skipped. A repeated start, a bad id, a missing take or a start
    // one past the 64-bit maximum rejects the whole order.
    const Case cases[] = {
        {t + ";start=42;name=Front%20Cam", RecordOrder{take, 42, false, "Front Cam"}},
        {t + ";stop", RecordOrder{take, 0, true, std::nullopt}},
        {";;" + t + ";;start=7;;", RecordOrder{take, 7, false, std::nullopt}},
        {t + ";start=1;color=red", RecordOrder{take, 1, false, std::nullopt}},
        {t + ";start=1;name=" + std::string(41, 'n'), RecordOrder{take, 1, false, std::nullopt}},
        {t + ";start=1;name=%20%20", RecordOrder{take, 1, false, std::nullopt}},
        {t + ";start=1;name=%FF", RecordOrder{take, 1, false, std::nullopt}},
        {t + ";start=1;start=2", std::nullopt},
        {t + ";stop=now", std::nullopt},
        {"take=not-a-uuid;start=1", std::nullopt},
        {"start=1", std::nullopt},
        {t, std::nullopt},
        {t + ";start=-1", std::nullopt},
        {t + ";start=18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RecordOrder::parse(c.value), c.want) << c.value;
    const RecordOrder order{take, 9, false, "Küche 2"};
    EXPECT_EQ(RecordOrder::parse(order.header()), order);
    EXPECT_EQ(PhoneRecordStates::header(take, PhoneRecordState::noSpace), take + ";nospace");
}

// Seats take the tile's position and name: b is the third tile, so 3. With no tile, c comes after
// all four, at 5, and is named by the callback.
TEST(RecorderSeats, numbersFollowTilesAndSurviveShortDropOuts) {
    const RecorderSeat::Tiles tiles = {{"a", "A"}, {"x", "X"}, {"b", "B"}, {"y", "Y"}};
    auto name = [](const std::string& id) -> std::optional<std::string> { return "name of " + id; };
    const auto seats = RecorderSeat::assign({"a", "b", "c"}, tiles, {}, name);
    EXPECT_EQ(seats.at("a"), (RecorderSeat{1, "A"}));
    EXPECT_EQ(seats.at("b"), (RecorderSeat{3, "B"}));
    EXPECT_EQ(seats.at("c"), (RecorderSeat{5, "name of c"}));

    RecorderSeating seating;
    seating.update({"p", "q"}, {}, name, 0);
    EXPECT_EQ(seating.seats().at("q").number, 2);
    seating.update({"p"}, {}, name, 10);      // q drops out
    // The result still lists q, though it is absent from the update, which is why r gets 3 and not
    // 2.
    auto back = seating.update({"p", "r"}, {}, name, 20);
    EXPECT_EQ(back.at("q").number, 2);         // still held for q
    EXPECT_EQ(back.at("r").number, 3);
    back = seating.update({"p", "q", "r"}, {}, name, 35);
    EXPECT_EQ(back.at("q").number, 2);
    seating.update({"p", "r"}, {}, name, 40);
    // Once q's hold ends the numbers close up: r moves from 3 to 2 and s takes 3, so a phone's
    // number can change while it stays connected.
    back = seating.update({"p", "r", "s"}, {}, name, 70);  // q gone over 30 s: its number is free again
    EXPECT_FALSE(back.count("q"));
    EXPECT_EQ(back.at("r").number, 2);
    EXPECT_EQ(back.at("s").number, 3);
}

}  // namespace
}  // namespace mirola
