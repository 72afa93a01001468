// JSON from outside: nesting is refused before any value is built, at exactly
// the limit, and brackets inside strings do not count.
#include <string>

#include <gtest/gtest.h>

#include "bounded_json.h"

namespace vesparo {
namespace {

// Puts a 1 inside depth pairs of brackets, so nested(2) is "[[1]]".
std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string s;
    for (size_t i = 0; i < depth; ++i)
        s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}

// Builds the same shape from objects: a depth of 2 gives {"a":{"a":1}}.
std::string nested_objects(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i)
        s += R"({"a":)";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

TEST(BoundedJson, NestingAtTheLimitParsesOneBeyondIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // In the escaped backslash row the string ends at its second quote, so the outer array and the
    // 32 inside it make 33 levels. A scan that misread the escape would take those brackets for
    // text and accept them. The unclosed row must fail as too deep, not as malformed, which shows
    // that depth is checked first.
    const Case cases[] = {
        {"arrays at the limit", nested(MAX_JSON_DEPTH), true},
        {"arrays one beyond", nested(MAX_JSON_DEPTH + 1), false},
        {"objects at the limit", nested_objects(MAX_JSON_DEPTH), true},
        {"objects one beyond", nested_objects(MAX_JSON_DEPTH + 1), false},
        {"80 000 levels", nested(80'000), false},
        {"unclosed 80 000 levels", std::string(80'000, '['), false},
        {"brackets inside a string", R"({"a":")" + std::string(1000, '[') + R"("})", true},
        {"escaped quote keeps the string open", R"({"a":"\")" + std::string(100, '{') + R"("})",
         true},
        {"escaped backslash closes the string", R"(["\\",)" + nested(MAX_JSON_DEPTH) + "]", false},
        {"flat siblings do not add up", "[" + std::string(1000, '[') + "]" + "]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_depth_within(c.text, MAX_JSON_DEPTH), c.accepted);
        if (c.accepted) {
            EXPECT_NO_THROW(parse_bounded_json(c.text));
        } else {
            // Caught by hand because the kind and the message are checked too, which EXPECT_THROW
            // cannot do.
            try {
                parse_bounded_json(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const JsonInputError& e) {
                EXPECT_EQ(e.kind(), JsonInputError::Kind::TooDeep);
                EXPECT_STREQ(e.what(), "JSON nested deeper than 32 levels");
            }
        }
    }
}

TEST(BoundedJson, SiblingsAtTheLimitAreFine) {
    std::string many = "[";
    // Each sibling has 31 levels and the outer array adds one, so each reaches exactly 32. The
    // text opens 3101 arrays in all, so a count that did not fall at closing brackets would refuse
    // it.
    for (int i = 0; i < 100; ++i)
        many += (i ? "," : "") + nested(MAX_JSON_DEPTH - 1);
    many += "]";
    EXPECT_EQ(parse_bounded_json(many).size(), 100u);
}

TEST(BoundedJson, MalformedTextIsItsOwnKind) {
    // All of these are shallow, so the depth check lets them through and the parser itself has to
    // refuse them.
    for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "\xff", "nul"}) {
        SCOPED_TRACE(text);
        try {
            parse_bounded_json(text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonInputError& e) {
            EXPECT_EQ(e.kind(), JsonInputError::Kind::Malformed);
        }
    }
}

} // namespace
} // namespace vesparo
