/*
 * Pins down two readers of JSON text. parse_strict_json builds a value from exactly one JSON value
 * with only JSON white space around it, and refuses repeated keys, comments, ill-formed UTF-8 and
 * lone surrogate escapes. scan_object_members walks a top-level object's grammar without building
 * a tree, and hands back each member's unescaped key with its value text as written. The width
 * helpers json_u16 to json_i64 and find_member are checked on values the strict reader produced,
 * so every text those tests feed in must itself be accepted.
 */
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pallorin {
namespace {

// One input text and whether the strict reader must accept it.
struct Case {
    std::string_view text;
    bool accepted;
};

TEST(StrictJson, AcceptsExactlyOneValueWithJsonWhiteSpaceAround) {
    // A string_view made from a literal alone would stop at the first zero byte, so the two
    // zero-byte cases give their lengths. 9 covers the seven characters of the object, the zero
    // and the x. 8 ends just after the zero. Both must count as trailing text, not as the end of
    // input.
    const Case cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":[1,2,{\"b\":null}]}\r\n ", true},
        {R"("text")", true},
        {"42", true},
        {R"({"a":1} x)", false},          // trailing text
        {R"({"a":1}{"a":1})", false},     // two values
        {R"({"a":1},)", false},
        {"", false},
        {"   ", false},
        {"\xEF\xBB\xBF{\"a\":1}", false},  // byte-order mark
        {"\xC2\xA0{\"a\":1}", false},       // no-break space is not JSON white space
        {"{\"a\":1}\x0B", false},           // nor is a vertical tab
        {std::string_view("{\"a\":1}\0x", 9), false},  // text after a zero byte is still text
        {std::string_view("{\"a\":1}\0", 8), false},
        {R"({"a":1,"a":2})", false},        // repeated key
        {R"({"a":{"b":1,"b":1}})", false},  // repeated deeper down
        {R"([{"a":1},{"a":1}])", true},     // the same key in two objects is fine
        {R"({"a":1 /* c */})", false},      // no comments
        {R"({'a':1})", false},
        {"{\"a\":\"\xFF\"}", false},        // ill-formed UTF-8 in a string
        {R"({"a":"\ud800"})", false},       // lone surrogate escape
        {"{\"a\":\"tab\there\"}", false},   // raw control character in a string
        {R"({"a":"\u00e9\n"})", true},
        {R"([1,])", false},
        {R"(01)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted) << testing::PrintToString(std::string(c.text));
    }
}

TEST(StrictJson, KeepsKeysInWrittenOrder) {
    // The keys are out of alphabetical order, so a dump that sorted them would differ from the
    // input.
    const auto value = parse_strict_json(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(ScanObjectMembers, UnescapesKeysAndKeepsValuesAsWrittenRepeatsIncluded) {
    const auto members = scan_object_members(
        " { \"a\" : [1, {\"k\":1,\"k\":2}] ,\"\\u0062\":1e999,\"\\ud800\":\"\\udfff\", \"a\":null,\"\\ud83d\\ude00\":-0.5E+2}\n");
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 5u);
    const std::optional<std::string> keys[] = {"a", "b", std::nullopt, "a", "\xF0\x9F\x98\x80"};
    const std::string_view values[] = {R"([1, {"k":1,"k":2}])", "1e999", R"("\udfff")", "null", "-0.5E+2"};
    for (std::size_t i = 0; i < members->size(); ++i) {
        EXPECT_EQ((*members)[i].key, keys[i]) << i;
        EXPECT_EQ((*members)[i].value, values[i]) << i;
    }
}

// Where nothing needs converting, the grammar walk and the full reader agree on every text.
TEST(ScanObjectMembers, AgreesWithTheStrictReaderOnTheGrammar) {
    const std::string_view texts[] = {
        "{}", " {} ", "{\"a\":1}", "{\"a\":{}}", "{\"a\":[]}", "{\"a\":[[],{}]}", "{\"a\":\"\\\"\\/\\b\\f\\n\\r\\t\"}",
        "{\"a\":-0}", "{\"a\":0.5e-3}", "{\"a\":true,\"b\":false,\"c\":null}", "{\"a\":\"\xC3\xA9\"}",
        "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":1 \"b\":2}", "{\"a\":[1 2]}",
        "{\"a\":[1,]}", "{\"a\":01}", "{\"a\":.5}", "{\"a\":1e}", "{\"a\":+1}", "{\"a\":nul}", "{\"a\":\"\\q\"}",
        "{\"a\":\"\xFF\"}", "{\"a\":\"\x01\"}", "{a:1}", "{'a':1}", "{\"a\":1}x", "{\"a\":1}{}", "\xEF\xBB\xBF{}",
        "{\"a\":[}", "{\"a\":{]}", "{\"a\":\"open}", "{\"a\":1}\x0B", "{\"a\":[1]]}",
    };
    for (const auto text : texts) {
        // The scan must succeed exactly when the strict reader accepts the text and the value is
        // an object. None of these texts holds a repeated key, a lone surrogate or an oversized
        // number, where the two readers differ.
        const auto strict = parse_strict_json(text);
        EXPECT_EQ(scan_object_members(text).has_value(), strict.has_value() && strict->is_object())
            << testing::PrintToString(std::string(text));
    }
    // The explicit length 3 keeps the zero byte after the braces as trailing text. An array at the
    // top level is refused by the scan, although the strict reader accepts it.
    EXPECT_FALSE(scan_object_members(std::string_view("{}\0", 3)));
    EXPECT_FALSE(scan_object_members("[1]"));
}

TEST(ScanObjectMembers, DeepValuesPassWithoutRecursion) {
    // 200000 levels of brackets; a walk that called itself once per level could run out of stack
    // here.
    const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    const auto members = scan_object_members(deep);
    ASSERT_TRUE(members);
    // The value text is the whole bracket run, 200000 + 200000 = 400000 bytes. The same opening
    // run left unclosed must be refused.
    EXPECT_EQ(members->front().value.size(), 400000u);
    EXPECT_FALSE(scan_object_members("{\"x\":" + std::string(200000, '[') + "}"));
}

TEST(StrictJson, IntegerWidthsRefuseWhatDoesNotFit) {
    // Dereferencing the optional assumes each text parses. The quoted "7" is a string value, so
    // json_u64 refuses it by type, not by range.
    auto number = [](std::string_view text) { return *parse_strict_json(text); };
    // Each width is checked at its largest value and one past it. The unsigned widths also refuse
    // -1, and the signed ones are checked at their most negative value.
    EXPECT_EQ(json_u16(number("65535")), 65535);
    EXPECT_FALSE(json_u16(number("65536")));
    EXPECT_FALSE(json_u16(number("-1")));
    EXPECT_EQ(json_u32(number("4294967295")), 4294967295u);
    EXPECT_FALSE(json_u32(number("4294967296")));
    EXPECT_EQ(json_u64(number("18446744073709551615")), 18446744073709551615ull);
    EXPECT_FALSE(json_u64(number("18446744073709551616")));  // read as a float
    // 1.0 and 1e3 hold whole numbers but are not written as integers, and both are refused.
    EXPECT_FALSE(json_u64(number("1.0")));
    EXPECT_FALSE(json_u64(number("1e3")));
    EXPECT_FALSE(json_u64(number("\"7\"")));
    EXPECT_EQ(json_i32(number("-2147483648")), -2147483648);
    EXPECT_FALSE(json_i32(number("2147483648")));
    EXPECT_EQ(json_i64(number("-9223372036854775808")), INT64_MIN);
    EXPECT_FALSE(json_i64(number("9223372036854775808")));
    EXPECT_EQ(json_u64(number("0")), 0u);
    EXPECT_EQ(json_i64(number("-0")), 0);
}

TEST(StrictJson, FindMemberOnlyInObjects) {
    // find_member gives a pointer into the value. It is null for a missing key and for any value
    // that is not an object, such as the array on the last line.
    const auto value = *parse_strict_json(R"({"a":[1],"b":null})");
    ASSERT_NE(find_member(value, "a"), nullptr);
    EXPECT_TRUE(find_member(value, "a")->is_array());
    EXPECT_TRUE(find_member(value, "b")->is_null());
    EXPECT_EQ(find_member(value, "c"), nullptr);
    EXPECT_EQ(find_member(*parse_strict_json("[1]"), "a"), nullptr);
}

TEST(StrictJson, DeepNestingIsRefusedOrReadWithoutCrashing) {
    // 100000 balanced levels must be read, and 100000 unclosed ones refused, without either
    // crashing.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto value = parse_strict_json(deep);
    EXPECT_TRUE(value.has_value());
    const std::string unbalanced = std::string(100000, '[');
    EXPECT_FALSE(parse_strict_json(unbalanced));
}

}  // namespace
}  // namespace pallorin
