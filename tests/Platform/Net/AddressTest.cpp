/*
 * A table of address texts runs through normalize and isLoopback: each row gives a text, the form
 * normalize must return, and whether isLoopback must accept the same raw text. Together the rows
 * pin that a zone from '%' on and a leading "::ffff:" in either case are dropped.
 */
#include "Platform/Net/Address.h"

#include <gtest/gtest.h>

namespace mirola::net {
namespace {

TEST(Address, NormalizeAndLoopback) {
    struct Case {
        const char* text;
        const char* normalized;
        // Expected of the text as given, not of its normalized form, so "::1%lo0" must pass with
        // its zone.
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::FFFF:127.0.0.1", "127.0.0.1", true},
        {"::1%lo0", "::1", true},
        {"127.0.0.1%lo0", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.2", false},
        {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", false},
        {"", "", false},
        {"::ffff:192.168.1.20", "192.168.1.20", false},
        {"fe80::1%en0", "fe80::1", false},
        {"%", "", false},
        {"::ffff:", "", false},
        {"x::ffff:10.0.0.1", "x::ffff:10.0.0.1", false},  // the prefix counts only at the start
        {"::ffff:10.0.0.1%2::ffff:", "10.0.0.1", false},   // zone cut first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize(c.text), c.normalized) << c.text;
        EXPECT_EQ(isLoopback(c.text), c.loopback) << c.text;
    }
}

}  // namespace
}  // namespace mirola::net
