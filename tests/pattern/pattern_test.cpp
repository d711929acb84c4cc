// The pattern front end against std::regex: verdicts, hand-picked cases of
// the dialect's corners, generated patterns, and how a pattern's candidates
// are found. What the prefilter passes over is in prefilter_test.cpp.
#include <gtest/gtest.h>
#include <stdint.h>

#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/pattern_oracle.h"
#include "tests/support/text.h"

namespace quarn {

namespace {

// One pattern and the verdict check_pattern must give for it. Backslashes are doubled for C++, so
// "(a)\\1" in the table is the pattern (a)\1.
struct verdict_case {
  std::string pattern;
  pattern_verdict expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// verdict_case; otherwise the parameter is printed in a generic form. The cut to 40 bytes keeps
// the cases built from longest_pattern from flooding a failure message.
void PrintTo(const verdict_case& c, std::ostream* out) {
  *out << "'" << printable(c.pattern.substr(0, 40)) << "'";
}

class pattern_verdicts : public testing::TestWithParam<verdict_case> {};

// The pattern is handed over as a C string, which carries no length, so a case cannot test a zero
// byte inside a pattern.
TEST_P(pattern_verdicts, are_what_check_pattern_answers) {
  EXPECT_EQ(check_pattern(GetParam().pattern.c_str()), GetParam().expected);
}

using enum pattern_verdict;

// Several cases sit in pairs around a limit, and a changed limit must move both: longest_pattern
// bytes pass and one more is too_long; a{500} passes and a{1000} does not. Nested counts multiply:
// (?:a{20}){20} asks for 400 copies and passes, (?:a{100}){11} asks for 1100 and is refused.
// Likewise {0,126} under {0,30} reaches 3780 and passes, while under {0,60} it reaches 7560 and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    cases, pattern_verdicts,
    testing::Values(
        verdict_case{"", accepted}, verdict_case{"count.*", accepted},
        verdict_case{".{0,126}", accepted}, verdict_case{"[a-z]{1,126}", accepted},
        verdict_case{"a{0,100}", accepted}, verdict_case{"caf[a-\\xff]", accepted},
        verdict_case{"(?!tmp_).*", accepted}, verdict_case{"a{500}", accepted},
        verdict_case{".*" + repeated("\\B", 193) + "c", accepted},
        verdict_case{std::string(longest_pattern, 'a'), accepted},
        verdict_case{std::string(longest_pattern + 1, 'a'), too_long},
        verdict_case{"(a)\\1", back_reference}, verdict_case{"\\9", back_reference},
        verdict_case{"(a", invalid}, verdict_case{"a)", invalid}, verdict_case{"[a", invalid},
        verdict_case{"a\\", invalid}, verdict_case{"*a", invalid}, verdict_case{"a{2,1}", invalid},
        verdict_case{"a{,2}", invalid}, verdict_case{"a{1001}", invalid},
        verdict_case{"\\x4", invalid}, verdict_case{"\\c", invalid}, verdict_case{"[\\1]", invalid},
        verdict_case{"[\\w-a]", invalid}, verdict_case{"[[:foo:]]", invalid},
        verdict_case{"(?x)", invalid}, verdict_case{"a(?=b)b", invalid},
        verdict_case{"(?=a)b|c", invalid}, verdict_case{"(?=(?=a))a", invalid},
        verdict_case{"^*", invalid}, verdict_case{"[\\xff-a]", invalid},
        verdict_case{"[[.a.]]", invalid}, verdict_case{"(a{0,100}){0,100}", invalid},
        verdict_case{"a{1000}", invalid}, verdict_case{"(?:[ab]{0,30}a){1,30}c", invalid},
        // The size rules the README lists, with its examples.
        verdict_case{"(?:a{100}){11}", invalid}, verdict_case{"(?:a{30}){40}", invalid},
        verdict_case{"(?:a{20}){20}", accepted}, verdict_case{".{0,200}", accepted},
        verdict_case{"(?:a{0,126}){0,60}", invalid}, verdict_case{"(?:a{110}){3,200}", invalid},
        verdict_case{"(?:a{0,126}){0,30}", accepted}));

// Corners where std::regex's ECMAScript reading differs from other dialects;
// each is accepted and agrees with std::regex on every name given.
struct corner_case {
  std::string pattern;
  // No expected result is stored beside a name: std::regex supplies it, so a list should mix names
  // that match with names that do not.
  std::vector<std::string> names;
};

void PrintTo(const corner_case& c, std::ostream* out) {
  *out << "'" << printable(c.pattern) << "'";
}

class dialect_corners : public testing::TestWithParam<corner_case> {};

TEST_P(dialect_corners, match_as_std_regex_matches) {
  const corner_case& c = GetParam();
  // The verdict is asserted first, so a refused pattern fails here and cannot pass as agreement.
  ASSERT_EQ(check_pattern(c.pattern.c_str()), accepted);
  EXPECT_EQ(disagreement(c.pattern, c.names), "");
}

const std::vector<std::string> line_ends{"\n", "\r", "a", "", "\t", "\v", "\f", " "};
// Names that put a word edge at the start, at the end, in the middle or nowhere. The byte \xe9
// lies outside ASCII, so "a\xe9" shows whether it counts as a word character.
const std::vector<std::string> word_edges{"a", "ab", "a b", "_", "-", "", "\xe9", "a\xe9"};

// Some names separate two close readings. For c{2}{2} the counts multiply to four, so "cccc" and
// "ccc" must differ. For (a|ab)(c|bcd)(d*) the name "abcd" can be split as a, bcd or as ab, c, d,
// so a matcher that commits to one alternative must still come out right.
INSTANTIATE_TEST_SUITE_P(
    cases, dialect_corners,
    testing::Values(
        corner_case{".", line_ends}, corner_case{"\\s", line_ends}, corner_case{"\\S", line_ends},
        corner_case{"[^\\s]", line_ends}, corner_case{"[[:space:][:blank:]]", line_ends},
        corner_case{"\\w+", {"a_9", "\xe9", "a-b", "Z", ""}},
        corner_case{"\\W", {"\xe9", "_", "-", "\x80"}},
        corner_case{"[[:alpha:]]*", {"abc", "a\xe9", "A9"}},
        corner_case{"\\d+|[[:XDIGIT:]]", {"09", "f", "F", "g", "\xb2"}},
        corner_case{"\\bab\\b", word_edges}, corner_case{"a\\B.*", word_edges},
        corner_case{"\\B", word_edges}, corner_case{".*\\b.*", word_edges},
        corner_case{"[]", {"", "a", "]"}}, corner_case{"[]]", {"]", ""}},
        corner_case{"[^]", {"\n", "a", "", "\xff"}}, corner_case{"a[]?b", {"ab", "a]b"}},
        corner_case{"[\\x80-\\xff]+", {"\x80", "\xff\xe9", "a", "\x7f"}},
        corner_case{"\\cA\\c\\", {"A\\", "\x01\\", "A"}},
        corner_case{"\\x41\\u0142\\u00e9", {"ABé", "AB\xe9", "A\x42\xe9"}},
        corner_case{"a\\0?b", {"ab", "a0b"}}, corner_case{"[\\0a]", {"a", "0"}},
        corner_case{"\\q\\e\\-\\/\\]\\}\\{", {"qe-/]}{"}},
        corner_case{"[\\b]|\\f\\v", {"\b", "b", "\f\v"}},
        corner_case{"[-a]|[a-]|[a-c-e]|[--/]", {"-", "a", "b", "d", "e", ".", "/"}},
        corner_case{"[a\\-z]", {"a", "-", "z", "m"}},
        corner_case{"a*?b+?c??d{1,2}?", {"bd", "aabbcdd", "abcddd"}},
        corner_case{"a**|b+*|c{2}{2}", {"", "aa", "bbb", "cccc", "ccc"}},
        corner_case{"(|a)*b|(a|)+", {"", "b", "aab", "aa"}},
        corner_case{"^a$|^$|b^|$c", {"a", "", "b", "c"}},
        corner_case{"(?=a).*", {"ab", "ba", "a", ""}},
        corner_case{"(?!tmp_).*", {"tmp_a", "tmp", "keep", ""}},
        corner_case{"(?=.*\\d$)\\w+", {"ab1", "ab", "1"}}, corner_case{"(?=)x", {"x", ""}},
        corner_case{"(?=a|b)[ab]c", {"ac", "bc", "cc"}},
        corner_case{"a{0,150}", {"", std::string(126, 'a'), "b"}},
        corner_case{"(ab){2,}", {"abab", "ababab", "ab"}},
        corner_case{"(a|ab)(c|bcd)(d*)", {"abcd", "acd", "abcdd"}},
        corner_case{"[\\n-\\r]+", {"\n\r\v", "\t"}}));

// In byte order the range runs from 0x61 to 0xff. The reverse, [\xff-a], is among the invalid
// verdict cases.
TEST(widened_range, reads_its_ends_in_byte_order) {
  const compiled_pattern compiled("caf[a-\\xff]");
  ASSERT_EQ(compiled.verdict(), accepted);
  EXPECT_TRUE(translate_pattern("caf[a-\\xff]").widened_range);
  for (const char* name : {"cafa", "cafz", "caf\x80", "caf\xe9", "caf\xff"}) {
    EXPECT_TRUE(compiled.matches(name)) << printable(name);
  }
  // The backtick is 0x60, one below 'a', and so just outside the range. "caf" lacks the ranged
  // byte and "cafaa" has one too many, since a match must cover the whole name.
  for (const char* name : {"caf`", "caf", "caf0", "cafaa"}) {
    EXPECT_FALSE(compiled.matches(name)) << printable(name);
  }
}

// Patterns drawn from the grammar and raw strings of the characters that
// matter, each checked on names drawn from the same bytes. The store must
// accept most of what std::regex accepts, so that agreement is not reached
// by refusing.
TEST(generated_patterns, agree_with_std_regex) {
  // The fixed seed makes each run draw the same sequence, so a failing round can be repeated.
  // Adding or reordering a draw changes all that follow it.
  std::mt19937 random(20261220);
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  pattern_generator<decltype(choose)> generate(choose);
  // The draw below leaves out the terminating zero, which would cut the pattern short as a C
  // string. A hex digit must not directly follow \x80 or \xff here, as C++ would read it into the
  // escape.
  static constexpr char raw_bytes[] = "ab-^$\\.*+?()[]{}|,:=!019xucdDsSwWbBnr\n\x80\xff_ ";
  int reference_accepts = 0;
  int both_accept = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string pattern;
    if (round % 2 == 0) {
      pattern = generate.pattern();
    } else {
      // The length is drawn once, from 0 to 11, so empty patterns occur too.
      for (int length = choose(12); length > 0; --length) {
        pattern += raw_bytes[choose(sizeof raw_bytes - 1)];
      }
    }
    // The two long names have 126 bytes each and differ only in the last, so a pattern must be
    // followed to the end to tell them apart.
    std::vector<std::string> names{"", std::string(126, 'a'), std::string(125, 'a') + "b"};
    for (int i = 0; i < 40; ++i) names.push_back(generate.name(8));
    ASSERT_EQ(disagreement(pattern, names), "");
    if (reference_compile(pattern)) {
      ++reference_accepts;
      both_accept += check_pattern(pattern.c_str()) == accepted;
    }
  }
  // The comparison is strict, so a run in which std::regex accepted nothing fails as well: 0 is
  // not above 0. With 1000 accepted by std::regex, at least 901 must be accepted by both.
  EXPECT_GT(both_accept, reference_accepts * 9 / 10);
}

// Each byte outside the special characters stands for itself: a pattern of
// it alone is the exact name of that byte.
TEST(special_characters, are_the_only_bytes_that_do_not_stand_for_themselves) {
  // Counting starts at 1 because a zero byte would end the C string and leave the empty pattern.
  for (int byte = 1; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    if (special_characters.find(text[0]) != std::string_view::npos) continue;
    const compiled_pattern compiled(text.c_str());
    EXPECT_EQ(compiled.kind(), lookup_kind::exact_name) << printable(text);
    EXPECT_EQ(compiled.literal(), text) << printable(text);
  }
}

// An escaped name is an exact name, for the store and for std::regex alike,
// whichever bytes it holds.
TEST(escape_literal, gives_the_pattern_of_exactly_the_name) {
  // The first name holds all the special characters at once; the others are texts that would mean
  // something else if read as patterns.
  std::vector<std::string> names = {std::string(special_characters),
                                    "a.b",
                                    "x*",
                                    "(?!y)",
                                    "[a-z]{2}",
                                    "^end$",
                                    "a|b",
                                    "\\1",
                                    "caf\xe9+"};
  // Each byte stands between two plain letters, so it is tried away from both ends: byte 46 gives
  // the name "k.z".
  for (int byte = 1; byte < 256; ++byte) names.push_back(joined({"k", std::string(1, byte), "z"}));
  for (const std::string& name : names) {
    const std::string pattern = escape_literal(name);
    const compiled_pattern compiled(pattern.c_str());
    EXPECT_EQ(compiled.kind(), lookup_kind::exact_name) << printable(pattern);
    // The round trip: escaping and then compiling must give back the very bytes of the name.
    EXPECT_EQ(compiled.literal(), name) << printable(pattern);
    const std::optional<std::regex> reference = reference_compile(pattern);
    // This must stop the test, since the next line dereferences the optional.
    ASSERT_TRUE(reference.has_value()) << printable(pattern);
    EXPECT_TRUE(std::regex_match(name, *reference)) << printable(pattern);
  }
}

// The literal is the text after escapes are resolved, so a\.c is expected to give "a.c".
struct candidates_case {
  std::string pattern;
  lookup_kind kind;
  std::string literal;
};

void PrintTo(const candidates_case& c, std::ostream* out) {
  *out << "'" << c.pattern << "'";
}

class candidates : public testing::TestWithParam<candidates_case> {};

TEST_P(candidates, come_from_the_literal_the_pattern_begins_with) {
  const compiled_pattern compiled(GetParam().pattern.c_str());
  EXPECT_EQ(compiled.kind(), GetParam().kind);
  EXPECT_EQ(compiled.literal(), GetParam().literal);
}

// A prefix holds only what each match must begin with: in ab? the b may be missing, so the literal
// is "a". The alternation a|ab is scanned although both branches begin with a. A leading lookahead
// consumes nothing, so (?!tmp_)ab.* still gives "ab". An empty literal alone says little: it goes
// with the exact empty name, a scan and a refusal, so the kind must be checked too.
INSTANTIATE_TEST_SUITE_P(
    cases, candidates,
    testing::Values(candidates_case{"count", lookup_kind::exact_name, "count"},
                    candidates_case{"a\\.c", lookup_kind::exact_name, "a.c"},
                    candidates_case{"", lookup_kind::exact_name, ""},
                    candidates_case{"user:[0-9]+", lookup_kind::name_prefix, "user:"},
                    candidates_case{"c003k0000123.*", lookup_kind::name_prefix, "c003k0000123"},
                    candidates_case{"^ab*", lookup_kind::name_prefix, "a"},
                    candidates_case{"(?!tmp_)ab.*", lookup_kind::name_prefix, "ab"},
                    candidates_case{"ab?", lookup_kind::name_prefix, "a"},
                    candidates_case{"a|ab", lookup_kind::table_scan, ""},
                    candidates_case{".*x", lookup_kind::table_scan, ""},
                    candidates_case{"(?=a)a", lookup_kind::name_prefix, "a"},
                    candidates_case{"(a", lookup_kind::refused, ""}));

}  // namespace

}  // namespace quarn
