#include "Platform/Json/Json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace mirola::json {
namespace {

using nlohmann::json;

TEST(Json, EveryControlCharacterEscapesAndParsesBack) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    all += "\"\\/\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8";
    std::string quoted = quote(all);
    for (unsigned char c : quoted) EXPECT_GE(c, 0x20) << "raw control character in output";
    EXPECT_NE(quoted.find("\\n"), std::string::npos);
    EXPECT_NE(quoted.find("\\u0000"), std::string::npos);
    EXPECT_NE(quoted.find("\\u001f"), std::string::npos);
    EXPECT_NE(quoted.find("caf\xC3\xA9"), std::string::npos);  // non-ASCII kept as is
    EXPECT_EQ(json::parse(quoted).get<std::string>(), all);
}

TEST(Json, BrokenUtf8StillGivesReadableJson) {
    for (std::string bad : {"a\xFF", "\xC3", "\xE2\x82x", "\x80\x80", "\xED\xA0\x80", "ok\xF0\x9F\x98"}) {
        std::string quoted = quote(bad);
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(quoted)) << quoted;
        EXPECT_NE(parsed.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << quoted;
    }
}

// Plain text is copied in runs of eight bytes: a byte that needs escaping is
// found at any position of a run, and the text after it is still copied.
TEST(Json, EscapesFoundAtEveryOffsetOfPlainText) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"", "\\\""},       {"\\", "\\\\"},       {"\n", "\\n"},          {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"},  {"\x7f", "\x7f"},     {" ", " "},             {"!", "!"},
        {"]", "]"},           {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"\xE2\x82", "\xEF\xBF\xBD"},
    };
    const std::string plain = "abcdefghijklmnopqrstu";
    for (const auto& [byte, escaped] : cases) {
        for (size_t at = 0; at < 20; ++at) {
            const std::string before = plain.substr(0, at), after = plain.substr(at, 12);
            EXPECT_EQ(escape(before + byte + after), before + escaped + after) << at << " " << escaped;
        }
    }
}

TEST(Json, CompactSortsKeysAndFormatsNumbers) {
    json v = {{"z", 1},
              {"a", {{"y", true}, {"b", nullptr}}},
              {"m", json::array({1.5, 3.0, -0.25, 1e21, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), uint64_t(18446744073709551615ull),
                                 int64_t(-9007199254740993)})},
              {"s", "x\"\n"}};
    EXPECT_EQ(compact(v),
              R"({"a":{"b":null,"y":true},"m":[1.5,3,-0.25,1e+21,null,null,18446744073709551615,-9007199254740993],)"
              R"("s":"x\"\n","z":1})");
    EXPECT_EQ(compact(json::object()), "{}");
    EXPECT_EQ(compact(json::array()), "[]");
    EXPECT_EQ(compact(json::parse(compact(v))), compact(v));
    EXPECT_EQ(compact(0.1), "0.1");
}

TEST(Json, ObjectWriterKeepsOrderAndParsesBack) {
    ObjectWriter w;
    EXPECT_EQ(w.str(), "{}");
    w.boolean("ok", true)
        .string("error", "bad \"thing\"\t")
        .integer("n", -3)
        .number("d", 0.5)
        .number("nan", std::numeric_limits<double>::quiet_NaN())
        .null("none")
        .raw("list", "[1,2]")
        .string("k\x01", "v");
    EXPECT_EQ(w.str(),
              R"({"ok":true,"error":"bad \"thing\"\t","n":-3,"d":0.5,"nan":null,"none":null,"list":[1,2],"k\u0001":"v"})");
    json parsed = json::parse(w.str());
    EXPECT_EQ(parsed["error"], "bad \"thing\"\t");
    EXPECT_EQ(parsed["k\x01"], "v");
}

TEST(Json, CheapRefusalAgreesWithTheParser) {
    using namespace std::string_literals;
    auto parsed = [](std::string_view t) { return json::parse(t.begin(), t.end(), nullptr, false); };
    // Texts the check judges whole: it refuses exactly what nlohmann refuses.
    const std::vector<std::string> judged = {
        "", " ", "{}", "[]", "[1,2]", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "{\"a\":1}x", "\"abc", "tru", "true",
        "nul", "-", "-0", "01", "1.", "1.5e", "1.5e+3", "-0.0E-0", ".5", "+1", "1 2", " \t\r\n[ ] \n",
        "\"\\u12\"", "\"\\u0041\"", "\"\\x\"", "\"\\/\"",
        "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\\u0041\"",
        "\"\x01\"", "\"\x7f\"", "\"\xC3\xA9\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\xF0\x9F\x98\"", "\"\xE0\x9F\x80\"",
        // A NUL ends the input where a token could start, and breaks a string or word.
        "{}\0garbage"s, "[1\0]"s, "\"a\0\""s, "tr\0ue"s, "\0"s, "1\0"s,
        // A byte order mark is skipped; half of one is not.
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF{}", "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
    };
    for (const auto& t : judged) EXPECT_EQ(surelyNotJson(t), parsed(t).is_discarded()) << testing::PrintToString(t);
    // Plain runs read eight bytes at a time: a byte that ends the run is seen
    // at every offset of the word.
    for (size_t at = 0; at < 20; ++at) {
        for (std::string odd : {"\""s, "\\"s, "\\n"s, "\x1f"s, "\0"s, "\xC3\xA9"s, "\xC3"s, "\x80"s}) {
            const std::string t = "[\"" + std::string(at, 'a') + odd + std::string(9, 'b') + "\"]";
            EXPECT_EQ(surelyNotJson(t), parsed(t).is_discarded()) << testing::PrintToString(t);
            const json ours = parseOrDiscarded(t), theirs = parsed(t);  // discarded values never compare equal
            EXPECT_TRUE(ours.is_discarded() ? theirs.is_discarded() : ours == theirs) << testing::PrintToString(t);
        }
    }
    // Past what the check judges, the parser decides.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    for (const std::string& t : {deep, deep + "x", "1e400"s, "[-1e99999]"s}) {
        EXPECT_FALSE(surelyNotJson(t));
        EXPECT_EQ(parseOrDiscarded(t).is_discarded(), parsed(t).is_discarded());
    }
    EXPECT_TRUE(parseOrDiscarded(std::string_view()).is_discarded());  // no bytes at all, as an empty buffer gives
    EXPECT_EQ(parseOrDiscarded("{\"a\":[1,\"b\",null]}"), json::parse("{\"a\":[1,\"b\",null]}"));
    EXPECT_TRUE(parseOrDiscarded("{\"a\":").is_discarded());
}

TEST(Json, PickedMembersAreThoseOfTheWholeParse) {
    using namespace std::string_literals;
    // What parseOrDiscarded gives with the members not kept taken out.
    auto whole = [](std::string_view t) {
        json v = parseOrDiscarded(t);
        if (v.is_discarded()) return v;
        if (!v.is_object()) return json();
        for (auto it = v.begin(); it != v.end();) it = it.key() == "a" || it.key() == "b" ? std::next(it) : v.erase(it);
        return v;
    };
    const std::vector<std::string> texts = {
        "{}", "{\"a\":1}", "{\"x\":1,\"a\":\"t\",\"b\":null}", "{\"a\":{\"x\":[1,{\"y\":2}],\"z\":{}},\"b\":[[],[{}]]}",
        "{\"x\":{\"a\":1,\"b\":[2]},\"y\":[{\"a\":3}]}",  // names deeper down count only inside kept members
        "{\"a\":1,\"a\":[2]}", "{\"a\":[2],\"x\":0,\"a\":true}", "{\"b\":-1,\"b\":18446744073709551615,\"b\":2.5}",
        "{\"x\":[1,2,{\"q\":[]}],\"a\":-0.0}", "{\"\\u0061\":7}", "{\"a\":\"\\u00e9\\ud83d\\ude00\"}",
        // Not an object at the top.
        "[]", "[{\"a\":1}]", "1", "\"a\"", "null", "true",
        // Refused anywhere, also inside a dropped member.
        "{\"x\":[1,}", "{\"x\":1e400,\"a\":1}", "{\"x\":[-1e99999]}", "{\"a\":1}x", "{\"a\":1", "{\"x\":\"\\ud800\"}",
        "", "{\"a\":1}\0x"s, std::string(300, '[') + std::string(300, ']'),
        "{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}",
    };
    for (const auto& t : texts) {
        const json picked = parseMembers(t, {"a", "b"}), expected = whole(t);
        EXPECT_TRUE(picked.is_discarded() ? expected.is_discarded() : picked == expected) << testing::PrintToString(t);
    }
}

}  // namespace
}  // namespace mirola::json
