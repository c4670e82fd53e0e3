#include "Platform/Json/Json.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace mirola::json
