#include "CameraCore/Phone/FoundHosts.h"

#include <gtest/gtest.h>

using namespace mirola;
using Names = AnsweringHosts::Names;

namespace {

struct Host {
    std::string name;
    std::string id;
    bool operator==(const Host&) const = default;
};

Names names(int from, int to) {
    Names out;
    for (int i = from; i <= to; ++i) out.push_back("h" + std::to_string(i));
    return out;
}

}  // namespace

TEST(FoundHosts, RowsDropRepeatsAndSortLikeAFileBrowser) {
    auto name = [](const Host& h) { return h.name; };
    auto id = [](const Host& h) { return h.id; };
    EXPECT_EQ(FoundHosts::rows<Host>({{"Mac 10", "1"}, {"mac 9", "2"}, {"Mac 10", "1"}}, name, id),
              (std::vector<Host>{{"mac 9", "2"}, {"Mac 10", "1"}}));
    // Same name, other ids stay; names equal apart from case fall back to the id.
    EXPECT_EQ(FoundHosts::rows<Host>({{"Studio", "b"}, {"studio", "a"}, {"Desk 2", "z"}, {"Studio", "c"}}, name, id),
              (std::vector<Host>{{"Desk 2", "z"}, {"studio", "a"}, {"Studio", "b"}, {"Studio", "c"}}));
}

TEST(AnsweringHosts, AtMostEightRunAndEachEndStartsTheNext) {
    AnsweringHosts a;
    EXPECT_EQ(a.seen(names(1, 10)), names(1, 8));
    EXPECT_EQ(a.finished("h3", true), Names{"h9"});
    EXPECT_EQ(a.finished("h1", false), Names{"h10"});
    EXPECT_EQ(a.finished("h2", false), Names{});
    // A name that is not running changes nothing.
    const AnsweringHosts before = a;
    EXPECT_EQ(a.finished("h1", true), Names{});
    EXPECT_EQ(a, before);
    // The same list again starts nothing and keeps what answered.
    EXPECT_EQ(a.seen(names(1, 10)), Names{});
    EXPECT_TRUE(a.shows("h3"));

    // A shown name that fails on a later probe drops out and is retried; one
    // that answered is not.
    for (const char* n : {"h4", "h5", "h6", "h7", "h8", "h9", "h10"}) a.finished(n, true);
    EXPECT_EQ(a.lookAgain(), names(1, 8));
    a.finished("h3", false);
    EXPECT_FALSE(a.shows("h3"));
    for (const char* n : {"h1", "h2", "h4", "h5", "h6", "h7", "h8"}) a.finished(n, n != std::string("h1"));
    EXPECT_EQ(a.running, (std::set<std::string>{"h9", "h10"}));
    for (const char* n : {"h9", "h10"}) a.finished(n, true);
    EXPECT_EQ(a.retryFailed(), (Names{"h1", "h3"}));
    const std::vector<std::string> list = {"h4", "h1", "h9"};
    EXPECT_EQ(a.shown(list, [](const std::string& s) { return s; }), (std::vector<std::string>{"h4", "h9"}));

    // A name that left is dropped, and its running probe records nothing.
    a.seen({"h2", "h4"});
    EXPECT_EQ(a.present, (Names{"h2", "h4"}));
    EXPECT_FALSE(a.shows("h9"));
    a.finished("h1", true);
    EXPECT_FALSE(a.shows("h1"));
    EXPECT_FALSE(a.tried.count("h1"));
}

TEST(AnsweringHosts, ResumedQueuesLostProbesFirstThenLooksAgain) {
    AnsweringHosts b;
    b.present = {"B", "C", "A"};
    b.running = {"A", "B"};
    b.queued = {"C"};
    b.tried = {"D"};
    EXPECT_EQ(b.resumed(), (Names{"B", "A", "C"}));

    AnsweringHosts c;
    c.seen(names(1, 10));
    c.finished("h1", true);
    c.finished("h2", false);
    // Running h3..h10; waiting none. Resumed: the lost probes come back in
    // present order ahead of the tried names.
    EXPECT_EQ(c.resumed(), (Names{"h3", "h4", "h5", "h6", "h7", "h8", "h9", "h10"}));
    EXPECT_EQ(c.queued, (Names{"h1", "h2"}));
    c.reset();
    EXPECT_EQ(c, AnsweringHosts{});
}

TEST(AnsweringHosts, AnyAnswersTriesAtMostThreeRecords) {
    struct Case {
        int records;
        int answering;  // 1-based; 0 for none
        bool done;
        int tries;
    };
    const Case cases[] = {{5, 4, false, 3}, {5, 2, true, 2}, {0, 0, false, 0}, {3, 3, true, 3}};
    for (const Case& c : cases) {
        std::vector<int> records;
        for (int i = 1; i <= c.records; ++i) records.push_back(i);
        int tries = 0, doneCalls = 0;
        bool result = !c.done;
        std::vector<std::function<void(bool)>> pending;
        AnsweringHosts::anyAnswers<int>(
            records,
            [&](const int& r, std::function<void(bool)> completion) {
                ++tries;
                // Answer later, as a real probe does.
                pending.push_back([completion, ok = r == c.answering](bool) { completion(ok); });
            },
            [&](bool ok) {
                ++doneCalls;
                result = ok;
            });
        while (!pending.empty()) {
            auto next = pending.back();
            pending.pop_back();
            next(true);
        }
        EXPECT_EQ(tries, c.tries) << c.records << "/" << c.answering;
        EXPECT_EQ(doneCalls, 1);
        EXPECT_EQ(result, c.done);
    }
}
