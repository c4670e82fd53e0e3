// The command-line phone's link as its heartbeat answers drive it: the copy
// it keeps of a take ends when the computer can no longer stop it (its app
// started again, or it stayed silent), keeping what it holds; a heartbeat's
// failure is told once by its cause. Answers are the computer's JSON and
// headers as the command server writes them; the copies are real files.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "CameraCore/Takes/RecordOrders.h"
#include "tools/Phone/PhoneLink.h"

using namespace mirola;
using mirola::phonetool::PhoneLink;
namespace fs = std::filesystem;

namespace {

const std::string take = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class PhoneToolLink : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-phone-link-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fresh("takes");
    }
    // A new link keeping its copies in `folder`.
    void fresh(const std::string& folder) {
        copies_ = dir_ / folder;
        said_.clear();
        warned_.clear();
        link_ = std::make_unique<PhoneLink>(PhoneLink::Setup{
            false, "Bench Phone", copies_, [this](const std::string& l) { said_ += l + "\n"; },
            [this](const std::string& l) { warned_ += l + "\n"; }, [this] { return now_; }});
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An answer from the computer's app `launch`, with a record order when given.
    static PhoneLink::Beat answer(const std::string& launch, const std::optional<RecordOrder>& order = std::nullopt) {
        PhoneLink::Beat b{200, {}, "{\"launch\":\"" + launch + "\",\"mount\":\"\"}", {}};
        if (order) b.headers["x-mirola-record"] = order->header();
        return b;
    }
    static PhoneLink::Beat silence() { return {0, "no answer from 127.0.0.1:8793: timed out", {}, {}}; }
    // One heartbeat a second for `seconds`, a picture sent after each that
    // was answered (a phone sends only while the computer answers).
    void beats(const PhoneLink::Beat& beat, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            now_ += 1;
            link_->heard(beat);
            if (beat.status == 200) link_->sent({std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}, 16, 16});
        }
    }
    size_t kept() const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(copies_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            n += it->is_regular_file();
        return n;
    }

    fs::path dir_, copies_;
    double now_ = 1000;
    std::string said_, warned_;
    std::unique_ptr<PhoneLink> link_;
};

const RecordOrder start{take, 1'000'000, false, "Desk"};

}  // namespace

TEST_F(PhoneToolLink, ACopyEndsWhenTheComputersAppStartsAgainAndKeepsWhatItHolds) {
    beats(answer("launch-1", start), 5);
    ASSERT_EQ(link_->recordState(), take + ";recording") << said_;
    const size_t before = kept();
    ASSERT_EQ(before, 5u);

    // The app is gone for a moment, then a new run answers without orders.
    beats(silence(), 2);
    beats(answer("launch-2"), 5);
    EXPECT_NE(said_.find("record: take " + take + " ended, the computer's Mirola started again; 5 pictures kept in"),
              std::string::npos)
        << said_;
    EXPECT_EQ(kept(), before) << "the copy went on growing";
    EXPECT_EQ(link_->recordState(), std::nullopt) << "the new run was told of a take it never ordered";

    // A take the new run orders is a copy of its own.
    beats(answer("launch-2", RecordOrder{"1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 5, false, "Desk"}), 3);
    EXPECT_EQ(kept(), before + 3);
}

// The computer repeats its stop orders for as long as it waits for a phone;
// a phone that heard nothing for that long stops its own copy. A shorter
// silence is a drop-out the take goes on through.
TEST_F(PhoneToolLink, ACopyOutlivesADropOutButNotAComputerThatStaysGone) {
    struct Case {
        int silentSeconds;
        bool ends;
    } cases[] = {{static_cast<int>(PhoneLink::goneAfterSeconds) - 5, false},
                 {static_cast<int>(PhoneLink::goneAfterSeconds) + 1, true}};
    for (const Case& c : cases) {
        fresh("takes-" + std::to_string(c.silentSeconds));
        beats(answer("launch-1", start), 3);
        beats(silence(), c.silentSeconds);
        EXPECT_EQ(said_.find("ended, the computer has not answered for") != std::string::npos, c.ends)
            << c.silentSeconds << "\n" << said_;
        // It answers again, still recording the same take.
        beats(answer("launch-1", start), 3);
        EXPECT_EQ(kept(), c.ends ? 3u : 6u) << c.silentSeconds;
        EXPECT_EQ(link_->recordState(), take + (c.ends ? ";stopped" : ";recording")) << c.silentSeconds;
    }
}

TEST_F(PhoneToolLink, AHeartbeatsFailureIsToldOnceByItsCause) {
    beats(answer("launch-1"), 1);
    beats(silence(), 2);
    beats(answer("launch-1"), 1);
    EXPECT_EQ(warned_, "heartbeat not answered: no answer from 127.0.0.1:8793: timed out\n");
    EXPECT_NE(said_.find("heartbeat: answered again"), std::string::npos) << said_;
    // Long enough to count as away: the link says so and when it is back.
    warned_.clear();
    beats(PhoneLink::Beat{503, {}, {}, {}}, MacPresence::missesBeforeAway + 1);
    beats(answer("launch-1"), 1);
    EXPECT_EQ(warned_, "heartbeat not answered: it answered 503\n");
    EXPECT_NE(said_.find("computer: not answering (it answered 503); waiting for it"), std::string::npos) << said_;
    EXPECT_NE(said_.find("computer: answering again"), std::string::npos) << said_;
}

// When a run of a number of pictures stops waiting: a computer that never
// answered is gone once the phone takes it as away; one that answered before
// outlives a drop-out and is gone only after the time a copy also ends.
TEST_F(PhoneToolLink, TheComputerIsGoneWhenItNeverAnsweredOrStaysSilent) {
    beats(silence(), MacPresence::missesBeforeAway - 1);
    EXPECT_FALSE(link_->computerGone()) << "not yet taken as away";
    beats(silence(), 1);
    EXPECT_TRUE(link_->computerGone()) << "never answered, taken as away";
    beats(answer("launch-1"), 1);
    EXPECT_FALSE(link_->computerGone());

    fresh("again");
    beats(answer("launch-1"), 2);
    beats(silence(), int(PhoneLink::goneAfterSeconds) - 1);
    EXPECT_FALSE(link_->computerGone()) << "away, but not yet for long";
    beats(silence(), 1);
    EXPECT_TRUE(link_->computerGone());
}
