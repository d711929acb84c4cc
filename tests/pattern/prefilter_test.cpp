// The prefilter: the checks a name passes before RE2 runs (the exact name, the
// byte sets of a shape, the required text). For hand-picked and generated
// patterns it passes over the names it should and never over a name that
// std::regex matches; where it decides alone it agrees with std::regex.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/pattern_oracle.h"

namespace quarn {

namespace {

// Empty when the checks of compiled keep every name reference matches and,
// where they decide alone, refuse every other; otherwise the first name that
// breaks this.
std::string broken_promise(const compiled_pattern& compiled, const std::regex& reference,
                           const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const bool matches = std::regex_match(name, reference);
    const bool passes = compiled.may_match(name);
    if (matches && !passes) return joined({"passed over '", printable(name), "', a match"});
    if (compiled.decided_by_checks() && passes != matches) {
      return joined({"decided '", printable(name), "' alone and wrongly"});
    }
  }
  return "";
}

struct prefilter_case {
  std::string pattern;
  std::vector<std::string> passed_over;  // names the checks refuse
  std::vector<std::string> let_through;  // names left to RE2, or matched by the checks alone
  bool decided_by_checks;
};

void PrintTo(const prefilter_case& c, std::ostream* out) {
  *out << "'" << printable(c.pattern.substr(0, 40)) << "'";
}

class prefilter : public testing::TestWithParam<prefilter_case> {};

TEST_P(prefilter, passes_over_names_that_lack_what_every_match_holds) {
  const prefilter_case& c = GetParam();
  const compiled_pattern compiled(c.pattern.c_str());
  ASSERT_EQ(compiled.verdict(), pattern_verdict::accepted);
  EXPECT_EQ(compiled.decided_by_checks(), c.decided_by_checks);
  for (const std::string& name : c.passed_over) {
    EXPECT_FALSE(compiled.may_match(name)) << printable(name);
  }
  for (const std::string& name : c.let_through) {
    EXPECT_TRUE(compiled.may_match(name)) << printable(name);
  }
  const std::optional<std::regex> reference = reference_compile(c.pattern);
  ASSERT_TRUE(reference.has_value());
  std::vector<std::string> names = c.passed_over;
  names.insert(names.end(), c.let_through.begin(), c.let_through.end());
  EXPECT_EQ(broken_promise(compiled, *reference, names), "");
}

const std::string longest_run(longest_matched_name, 'a');

INSTANTIATE_TEST_SUITE_P(
    cases, prefilter,
    testing::Values(
        // An exact name, a shape, and a shape behind an opening '^'.
        prefilter_case{"count", {"counts", "coun", ""}, {"count"}, true},
        prefilter_case{"key:00[0-9]", {"key:00a", "key:0012", "key:00"}, {"key:007"}, true},
        prefilter_case{"^key:[0-9]", {"key:x", "xkey:1"}, {"key:1"}, true},
        prefilter_case{"a.c", {"a\nc", "a\rc", "ac", "abcd"}, {"abc", "a-c"}, true},
        // A required text: anywhere in the name, so that some names that hold
        // it in the wrong place are left to RE2, which refuses them.
        prefilter_case{".*temp.*", {"tmep", "tem", "te mp"}, {"temp", "xtempx"}, false},
        prefilter_case{"sensor:[0-9]+:temp",
                       {"sensor:12:tem", "sensor:1:Temp"},
                       {"sensor:12:temp", "sensor:temp1"},
                       false},
        prefilter_case{".*\\btemp\\b.*", {"tepm", "te_mp"}, {"a temp b", "attempt"}, false},
        prefilter_case{
            ".*(abc){2}x?", {"abcxabc", "abc"}, {"abcabc", "zabcabcx", "abcabcy"}, false},
        prefilter_case{".*(?:x_end|y_end)", {"x_en", "xend"}, {"y_end", "a_end"}, false},
        // A repeat of more than one count is no exact text: "xaay" matches
        // though it lacks "xay".
        prefilter_case{".*xa{1,2}y", {"xy", "ay"}, {"xaay", "xay"}, false},
        // A text longer than any name: no name can hold it.
        prefilter_case{".*" + std::string(130, 'a'), {longest_run, ""}, {}, false},
        // A lookahead keeps the shape and the literal from deciding alone:
        // "abc" fits a.c but the lookahead refuses it.
        prefilter_case{"(?!ab)a.c", {"ab", "abd"}, {"abc", "axc"}, false},
        prefilter_case{"(?=a)abc", {}, {"abc"}, false},
        // Alternatives at the top share nothing here: every name goes to RE2.
        prefilter_case{"a|b", {}, {"a", "c", ""}, false}));

struct required_text_case {
  std::string pattern;
  std::string required;
};

void PrintTo(const required_text_case& c, std::ostream* out) {
  *out << "'" << printable(c.pattern) << "'";
}

class required_text : public testing::TestWithParam<required_text_case> {};

// The generated patterns check that no name the reference matches lacks the
// text; these check that the text is found where a pattern spells it.
TEST_P(required_text, is_the_longest_text_every_match_holds_after_the_prefix) {
  const compiled_pattern compiled(GetParam().pattern.c_str());
  ASSERT_EQ(compiled.verdict(), pattern_verdict::accepted);
  EXPECT_EQ(compiled.required_text(), GetParam().required);
}

INSTANTIATE_TEST_SUITE_P(
    cases, required_text,
    testing::Values(
        required_text_case{".*temp.*", "temp"}, required_text_case{"sensor:[0-9]+:temp", ":temp"},
        required_text_case{"^.*temp$", "temp"}, required_text_case{".*\\btemp\\b.*", "temp"},
        required_text_case{".*(?:te)(?:mp)", "temp"}, required_text_case{"(?!tmp_).*temp", "temp"},
        required_text_case{"(?:ab|cb)d.*", "bd"}, required_text_case{".*(abc){2}x?", "abcabc"},
        required_text_case{".*(abc){2,}", "abcabc"}, required_text_case{".*a{3}b", "aaab"},
        required_text_case{".*(ab)?c", "c"}, required_text_case{".*(t.mp)", "mp"},
        required_text_case{".*(ab)*c", "c"}, required_text_case{".*(ab){0}c", "c"},
        required_text_case{".*(?:pre_x|pre_y)", "pre_"},
        required_text_case{".*(?:x_end|y_end)", "_end"},
        required_text_case{".*\\x74\\u0065mp.*", "temp"},
        required_text_case{".*" + std::string(130, 'a'), std::string(127, 'a')},
        required_text_case{"[a-z]+", ""}, required_text_case{"x.*", ""},
        required_text_case{"a|b", ""}, required_text_case{".*t?e", "e"},
        required_text_case{".*xa{1,2}y", "xa"}));

// Patterns drawn from the grammar, each tried on drawn names and on names
// built around its own literal and required text, which are the names most
// likely to match it. The checks must keep every match and, where they
// decide, refuse the rest; the run must include both names the checks pass
// over and matches that hold a required text, so that it tests something.
TEST(generated_patterns, keep_every_name_std_regex_matches) {
  std::mt19937 random(20270103);
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  pattern_generator<decltype(choose)> generate(choose);
  bool passed_over_some = false;
  bool kept_a_required_match = false;
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = generate.pattern();
    const compiled_pattern compiled(pattern.c_str());
    const std::optional<std::regex> reference = reference_compile(pattern);
    if (compiled.verdict() != pattern_verdict::accepted || !reference) continue;
    const std::string& literal = compiled.literal();
    const std::string& required = compiled.required_text();
    std::vector<std::string> names{joined({literal, required}), joined({literal, required, "a"}),
                                   joined({literal, "a", required}),
                                   joined({literal, " ", required, "_"}), required};
    for (int i = 0; i < 20; ++i) names.push_back(generate.name(8));
    ASSERT_EQ(broken_promise(compiled, *reference, names), "") << printable(pattern);
    for (const std::string& name : names) {
      passed_over_some = passed_over_some || !compiled.may_match(name);
      kept_a_required_match =
          kept_a_required_match || (!required.empty() && std::regex_match(name, *reference));
    }
  }
  EXPECT_TRUE(passed_over_some);
  EXPECT_TRUE(kept_a_required_match);
}

}  // namespace

}  // namespace quarn
