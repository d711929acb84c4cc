// The element table's own rules: free records at start, the lowest free
// record taken first, the first match in table order whatever way the lookup
// takes, and what a refused pattern finds.
#include <stdint.h>
#include <string.h>

#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/store/store_test_support.h"
#include "tests/support/pattern_oracle.h"

namespace quarn {

namespace {

using element_table = store_test;

TEST_F(element_table, init_mem_marks_every_record_free) {
  ASSERT_TRUE(make_table(5));
  EXPECT_EQ(store.element_count, 5);
  // type_at takes data_mutex on each call, so the test takes the lock itself only after this loop.
  for (int64_t index = 0; index < 5; ++index) EXPECT_EQ(type_at(index), TYPE_FREE);
  mutex_lock lock(data_mutex);
  EXPECT_EQ(store.find_free_element(), 0);
}

TEST_F(element_table, init_mem_refuses_negative_and_oversized_counts_setting_nothing) {
  const int64_t first_overflowing =
      static_cast<int64_t>(std::numeric_limits<size_t>::max() / sizeof(data_element)) + 1;
  for (int64_t count : {int64_t{-1}, std::numeric_limits<int64_t>::min(), first_overflowing,
                        std::numeric_limits<int64_t>::max(), table_index::max_records + 1}) {
    store.element_count = 7;
    EXPECT_EQ(store.init_mem(count), store_failure) << count;
    EXPECT_EQ(store.element_count, 7) << count;
    EXPECT_EQ(store.elements, nullptr) << count;
  }
}

TEST_F(element_table, empty_table_has_no_free_record_and_finds_nothing) {
  ASSERT_TRUE(make_table(0));
  // This pattern matches a name of any length without line breaks, so a miss can only come from
  // there being no record.
  EXPECT_EQ(find(".*"), no_element);
  EXPECT_EQ(find(""), no_element);
  mutex_lock lock(data_mutex);
  EXPECT_EQ(store.find_free_element(), no_element);
}

TEST_F(element_table, free_record_search_takes_the_lowest_free_and_fails_when_full) {
  ASSERT_TRUE(make_table(3));
  // All three records share one name, which the store allows. The remove below then takes the
  // first of them, which is why index 0 is the free one afterwards.
  ASSERT_TRUE(store_int64s(3, "n"));
  {
    mutex_lock lock(data_mutex);
    EXPECT_EQ(store.find_free_element(), no_element);
  }
  int64_t out = 0;
  ASSERT_EQ(store.remove_int64("n", out), store_success);
  mutex_lock lock(data_mutex);
  EXPECT_EQ(store.find_free_element(), 0);
}

struct lookup_case {
  std::vector<std::string> names;  // stored in this order, from index 0
  std::string pattern;
  int64_t expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the case in its output
// instead of the raw bytes of the struct.
void PrintTo(const lookup_case& c, std::ostream* out) {
  *out << "pattern '" << c.pattern << "'";
}

class whole_name_lookup : public store_test, public testing::WithParamInterface<lookup_case> {};

TEST_P(whole_name_lookup, serves_the_first_record_whose_whole_name_matches) {
  const lookup_case& c = GetParam();
  // The extra record stays free behind the used ones, so a lookup also has to pass it over: the
  // pattern "" over the single name "abc" must give -1, not 1.
  ASSERT_TRUE(make_table(static_cast<int64_t>(c.names.size()) + 1));
  for (const std::string& name : c.names) ASSERT_EQ(store.store_int64(name.c_str(), 0), 0);
  EXPECT_EQ(find(c.pattern.c_str()), c.expected) << c.pattern;
}

// 126 characters long, as the last two cases below show: n{126} matches it whole and n{125} does
// not.
const std::string longest(longest_name, 'n');

// The order of names carries the point of many cases. An unescaped "a.c" over "abc", "a.c" gives
// 0, since the dot also matches b and the earlier record wins; a comparison of plain text would
// give 1. With the dot escaped the answer is 1.
INSTANTIATE_TEST_SUITE_P(
    cases, whole_name_lookup,
    testing::Values(lookup_case{{"counter", "mycount"}, "count", -1},
                    lookup_case{{"mycount", "counter", "count"}, "count.*", 1},
                    lookup_case{{"count", "counter"}, "count.*", 0},
                    lookup_case{{"a.c", "abc"}, "a.c", 0}, lookup_case{{"abc", "a.c"}, "a.c", 0},
                    lookup_case{{"abc", "a.c"}, "a\\.c", 1}, lookup_case{{"abc"}, "ABC", -1},
                    lookup_case{{"abc"}, "[a-c]+", 0}, lookup_case{{"x", "x"}, "x", 0},
                    lookup_case{{"abc", ""}, "", 1}, lookup_case{{"abc"}, "", -1},
                    lookup_case{{"a(b"}, "a\\(b", 0}, lookup_case{{"n", longest}, "n{126}", 1},
                    lookup_case{{"n", longest}, "n{125}", -1}));

// A remove clears only the first character of the name; here it is put back,
// so the free record's name field matches again. Neither the index nor the
// walk of the table may look at it.
TEST_F(element_table, free_record_with_a_matching_name_is_never_found) {
  ASSERT_TRUE(make_table(2));
  ASSERT_TRUE(store_int64s(2, "x"));
  int64_t out = 0;
  ASSERT_EQ(store.remove_int64("x", out), store_success);
  {
    mutex_lock lock(data_mutex);
    store.elements[0].name[0] = 'x';
  }
  // Record 1 still holds "x", so 1 is the right answer for each pattern, and 0 would mean that the
  // free record was considered.
  for (const char* pattern : {"x", "x.*", ".*", "[x]"}) EXPECT_EQ(find(pattern), 1) << pattern;
}

TEST_F(element_table, lookups_deliver_type_in_their_own_widths_and_keep_outputs_on_a_miss) {
  ASSERT_TRUE(make_table(3));
  // The length of the value decides the type: one character is kept as TYPE_BYTE, the two of "xy"
  // below as TYPE_STRING.
  ASSERT_EQ(store.store_byte("one", "x"), 0);
  ASSERT_EQ(store.store_byte("text", "xy"), 0);
  mutex_lock lock(data_mutex);

  int16_t short_type = 99;
  EXPECT_EQ(store.find_element("one", short_type), 0);
  EXPECT_EQ(short_type, TYPE_BYTE);
  EXPECT_EQ(store.find_element("text", short_type), 1);
  EXPECT_EQ(short_type, TYPE_STRING);
  // Set back to the marker, as the hit before left TYPE_STRING here and a miss that wrote nothing
  // could not be told from one that wrote that type again.
  short_type = 99;
  EXPECT_EQ(store.find_element("none", short_type), no_element);
  EXPECT_EQ(short_type, 99);

  int64_t wide_type = 99;
  char name[name_field_size];
  // Filled to the last byte with no terminator and compared over its full width below, so that a
  // write anywhere in the buffer shows, even a lone terminator.
  memset(name, '#', sizeof name);
  EXPECT_EQ(store.find_element_realname("none", wide_type, name), no_element);
  EXPECT_EQ(wide_type, 99);
  EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '#'));
  EXPECT_EQ(store.find_element_realname("t.*", wide_type, name), 1);
  EXPECT_EQ(wide_type, TYPE_STRING);
  EXPECT_STREQ(name, "text");
}

TEST_F(element_table, match_beyond_the_16_bit_range_is_returned_whole) {
  // Above 32767, the largest int16_t. An index cut to 16 bits on its way out would come back as
  // 40000 - 65536 = -25536.
  const int64_t far = 40000;
  ASSERT_TRUE(make_table(far + 1));
  // Fills indexes 0 to 39999, which leaves 40000 as the one free record for "far". "f.r" cannot
  // match "near", because the whole name has to match.
  ASSERT_TRUE(store_int64s(far, "near"));
  ASSERT_EQ(store.store_int64("far", far), store_success);
  int64_t type = 0;
  char name[name_field_size] = "";
  {
    mutex_lock lock(data_mutex);
    EXPECT_EQ(store.find_element_realname("f.r", type, name), far);
  }
  // Both outputs still hold the right answer from the lookup above; they are cleared so that
  // data_get_info has to deliver it again.
  type = 0;
  strcpy(name, "");
  EXPECT_EQ(store.data_get_info("f.r", name, type), store_success);
  EXPECT_EQ(type, TYPE_INT64);
  EXPECT_STREQ(name, "far");
}

TEST_F(element_table, data_get_info_fails_on_a_miss_leaving_outputs) {
  ASSERT_TRUE(make_table(1));
  ASSERT_EQ(store.store_double("d", 1.5), 0);
  int64_t type = 99;
  char name[name_field_size] = "kept";
  EXPECT_EQ(store.data_get_info("e", name, type), store_failure);
  EXPECT_EQ(type, 99);
  EXPECT_STREQ(name, "kept");
}

// Each of these would match "aa" or "xa" if it were run, so a refusal shows
// as a miss.
struct refused_case {
  std::string pattern;
  const char* why;
};

void PrintTo(const refused_case& c, std::ostream* out) {
  *out << c.why;
}

class refused_pattern : public store_test, public testing::WithParamInterface<refused_case> {};

TEST_P(refused_pattern, answers_as_no_match_and_releases_the_lock) {
  // One record more than the two names need, so that the store at the end fails only if something
  // other than space is wrong.
  ASSERT_TRUE(make_table(3));
  ASSERT_EQ(store.store_int64("aa", 1), 0);
  ASSERT_EQ(store.store_int64("xa", 2), 0);
  int64_t type = 99;
  char name[name_field_size] = "kept";
  EXPECT_EQ(store.data_get_info(GetParam().pattern.c_str(), name, type), store_failure)
      << GetParam().why;
  EXPECT_EQ(type, 99);
  int64_t out = 0;
  // The two records hold 1 and 2, so out would leave 0 if the pattern had been run and had matched
  // either of them.
  EXPECT_EQ(store.get_int64(GetParam().pattern.c_str(), out), store_failure);
  EXPECT_EQ(out, 0);
  // The lock is free again: a store takes it.
  EXPECT_EQ(store.store_int64("after", 3), store_success);
}

// The bracket case is 2 + 509 + 1 = 512 characters long; the accepted cases further down hold the
// same pattern one character shorter, which fixes the limit between 511 and 512.
INSTANTIATE_TEST_SUITE_P(
    cases, refused_pattern,
    testing::Values(refused_case{"(aa", "unbalanced parenthesis"},
                    refused_case{"aa)", "unbalanced parenthesis"},
                    refused_case{"[a", "unclosed bracket"}, refused_case{"aa\\", "trailing escape"},
                    refused_case{"a{2,1}", "bad repeat range"},
                    refused_case{"*aa", "nothing to repeat"},
                    refused_case{"(a)\\1", "back-reference"},
                    refused_case{std::string("x[") + std::string(509, 'a') + "]", "512 characters"},
                    refused_case{"a{0,1001}", "repeat count above 1000"},
                    refused_case{"[\\xff-a]", "range from above 0x80 down to below"},
                    refused_case{"[[=a=]]", "equivalence class"},
                    refused_case{".*(?=a)a", "lookahead after other items"},
                    refused_case{"(?=.*(?=.*))a*", "nested lookaheads"},
                    refused_case{"((?=a)a)*", "lookahead in a repeat"},
                    refused_case{"a{99999999999999999999}", "repeat count beyond a long"},
                    refused_case{"a{1,99999999999999999999}", "repeat bound beyond a long"},
                    refused_case{"(a)\\99999999999999999999", "back-reference beyond a long"},
                    refused_case{"a{1234567890}", "repeat count of ten digits"}));

struct accepted_case {
  std::string pattern;
  std::vector<std::string> names;
  int64_t expected;
};

// Cut to 40 characters because one of the patterns is 511 long.
void PrintTo(const accepted_case& c, std::ostream* out) {
  *out << "pattern '" << c.pattern.substr(0, 40) << "'";
}

class accepted_pattern : public store_test, public testing::WithParamInterface<accepted_case> {};

TEST_P(accepted_pattern, is_matched_whole) {
  const accepted_case& c = GetParam();
  // Exactly as many records as names, so these lookups run over a full table.
  ASSERT_TRUE(make_table(static_cast<int64_t>(c.names.size())));
  for (const std::string& name : c.names) ASSERT_EQ(store.store_int64(name.c_str(), 0), 0);
  EXPECT_EQ(find(c.pattern.c_str()), c.expected) << c.pattern;
}

// The names before the expected one are near misses. "user:[0-9]{1,6}" meets seven digits, then
// none, then six, so the answer is 2. "[(]\\(?=x" only looks like a lookahead: its parenthesis is
// escaped and optional, and the equals sign is literal. The 14 digits after "ts," stand outside
// braces, so they are text and no repeat count. In "caf[a-\\xff]" the backquote is 0x60, one below
// a, while 0xe9 lies inside the range.
INSTANTIATE_TEST_SUITE_P(
    cases, accepted_pattern,
    testing::Values(
        accepted_case{std::string("x[") + std::string(508, 'a') + "]", {"xb", "xa"}, 1},
        accepted_case{"user:[0-9]{1,6}", {"user:1234567", "user:", "user:123456"}, 2},
        accepted_case{"(alpha|beta|gamma)_.*", {"delta_1", "betax", "gamma_"}, 2},
        accepted_case{"[A-Za-z_][A-Za-z0-9_]{0,30}",
                      {"9lives", std::string("_") + std::string(31, 'a'),
                       std::string("_") + std::string(30, 'a')},
                      2},
        accepted_case{"(?!tmp_).*", {"tmp_a", "keep"}, 1},
        accepted_case{"(?=k).*", {"tmp_a", "keep"}, 1},
        accepted_case{"(a*)*b", {std::string(20, 'a'), std::string(20, 'a') + "b"}, 1},
        accepted_case{"[(]\\(?=x", {"(x", "(=x"}, 1},
        accepted_case{"ts,17345678901234|a{1,2}", {"ts,1734567890123", "ts,17345678901234"}, 1},
        accepted_case{".{0,126}", {"a\nb", longest}, 1},
        accepted_case{"[a-z]{1,126}", {"", "abC", longest}, 2},
        accepted_case{"a{0,100}", {"b", std::string(101, 'a'), std::string(100, 'a')}, 2},
        accepted_case{"caf[a-\\xff]", {"caf`", "caf\xe9"}, 1},
        accepted_case{"a{0,150}", {"b", "aa"}, 1}));

// Names and patterns built from pieces that hold the texts the scans look
// for, over tables with free records among the used ones: each lookup must
// find the record a plain walk of the table finds, the first used one in table
// order whose name std::regex matches, whether the pattern looks for a text
// first or not.
TEST_F(element_table, scans_that_look_for_a_text_first_find_what_a_plain_walk_finds) {
  // A fixed seed gives the same tables and patterns on each run, so a failure can be repeated.
  std::mt19937 random(20261221);
  // Returns 0 to n - 1, so n must be above 0. It captures random by reference, so the pattern
  // generator and the lambdas below draw from one sequence; an extra draw anywhere changes all
  // that follows.
  auto choose = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  pattern_generator<decltype(choose)> generate(choose);
  // Pieces can join into other pieces: "te" and "mp" side by side make "temp", and "a" and "b"
  // make "ab", so a text may also occur where it was never drawn whole.
  static const std::vector<std::string> pieces{"temp", "te", "mp", "sensor:", ":", "a",
                                               "b",    "ab", "0",  "42",      "_", "."};
  auto piece = [&] { return pieces[choose(static_cast<int>(pieces.size()))]; };
  // Each @ stands for a piece drawn separately. ".*@|@.*" may become ".*42|_.*", where no single
  // text is needed by both branches.
  static const std::vector<std::string> shapes{
      ".*@.*",      ".*@",      "@.*",          "@[0-9]+@",     ".*@(?:@|@).*",
      "(?!@).*@.*", "[a-z:]*@", ".*(?:@){2}.*", "(?:.*@)+@?",   "@?.*@\\b.*",
      "^.*@$",      ".*@|@.*",  ".*(?:@.@).*",  "[a-z]*(@.+@)+"};
  auto shaped = [&] {
    std::string pattern;
    for (char c : shapes[choose(static_cast<int>(shapes.size()))]) {
      // Pieces are escaped so that the "." among them stays a literal dot and only the shape
      // supplies operators.
      pattern += c == '@' ? escape_literal(piece()) : std::string(1, c);
    }
    return pattern;
  };
  constexpr int64_t records = 120;
  ASSERT_TRUE(make_table(records));
  // Counts compared patterns with a required text. The final check wants more than 600 out of all
  // 20 * 60 = 1200 rounds, skipped ones included, so the test also fails if too many patterns are
  // skipped.
  int prefiltered = 0;
  for (int table = 0; table < 20; ++table) {
    {
      mutex_lock lock(data_mutex);
      store.remove_all();
    }
    std::vector<std::string> names(records);
    for (std::string& name : names) {
      // Joins 0 to 5 pieces; the count is drawn once, before the loop. A name may be empty, and
      // the longest is 5 * 7 = 35 characters.
      for (int count = choose(6); count > 0; --count) name += piece();
      ASSERT_EQ(store.store_int64(name.c_str(), 0), store_success);
    }
    // A model of which records are in use, kept in step with the removes. If "ab" is at 3 and 9
    // and only 9 is drawn, the store frees 3, and so must the model. Searching up to index is
    // enough: each earlier draw of a name freed one record at most, so one of that name is still
    // used at or before index.
    std::vector<bool> used(records, true);
    for (int64_t index = 0; index < records; ++index) {
      if (choose(4) != 0) continue;
      int64_t out = 0;
      ASSERT_EQ(store.remove_int64(escape_literal(names[index]).c_str(), out), store_success);
      // The remove took the first record of that name, which may be an earlier one.
      for (int64_t first = 0; first <= index; ++first) {
        if (used[first] && names[first] == names[index]) {
          used[first] = false;
          break;
        }
      }
    }
    for (int round = 0; round < 60; ++round) {
      const std::string pattern = choose(3) == 0 ? generate.pattern() : shaped();
      const std::optional<std::regex> reference = reference_compile(pattern);
      const compiled_pattern compiled(pattern.c_str());
      // Only a pattern that both sides take can be compared; the others are passed over.
      if (!reference || compiled.verdict() != pattern_verdict::accepted) continue;
      prefiltered += !compiled.required_text().empty();
      int64_t expected = no_element;
      for (int64_t index = 0; index < records && expected == no_element; ++index) {
        if (used[index] && std::regex_match(names[index], *reference)) expected = index;
      }
      EXPECT_EQ(find(pattern.c_str()), expected) << printable(pattern);
    }
  }
  // Most lookups went through the text search, so the comparison covers it.
  EXPECT_GT(prefiltered, 20 * 60 / 2);
}

// Tables of more records than a walk reads for one batch, where the text a
// pattern needs is held by few names, by some or by half: most records are
// judged by the cheap checks where they are, and a batch may end on the
// count of records read with nothing copied, so the first match can lie
// many batches on. Names are 13 bytes, v or w, then a, b and c, some with
// "temp" at bytes 5 to 8; a quarter of the records are removed again.
TEST_F(element_table, walks_over_many_batches_find_what_a_plain_walk_finds) {
  // Each pattern needs "temp". The ones made of dots fit the length of a name exactly:
  // "w....temp...." is 1 + 4 + 4 + 4 = 13.
  static const char* const patterns[] = {".*temp.*",       "w.*temp.*",           "(?:w).*temp.*a",
                                         "w....temp....",  "[vw]....temp...[ab]", "wa.*temp.*",
                                         "(?!v).*temp.*c", "[vw].*temp.*[bc]"};
  constexpr int64_t records = 5000;
  ASSERT_TRUE(make_table(records));
  std::mt19937 random(20261223);
  // Of 5000 names about 2 or 3, then about 50, then about half hold the text.
  for (const unsigned marked_in : {2000u, 100u, 2u}) {
    {
      mutex_lock lock(data_mutex);
      store.remove_all();
    }
    std::vector<std::string> names(records);
    for (std::string& name : names) {
      name = random() % 2 == 0 ? "v" : "w";
      while (name.size() < 13) name += "abc"[random() % 3];
      // Replaces four bytes with four, so the length stays 13. The filler has only a, b and c, so
      // "temp" occurs nowhere else.
      if (random() % marked_in == 0) name.replace(5, 4, "temp");
      ASSERT_EQ(store.store_int64(name.c_str(), 0), store_success);
    }
    std::vector<bool> used(records, true);
    for (int64_t index = 0; index < records; ++index) {
      if (random() % 4 != 0) continue;
      int64_t out = 0;
      // These names are made of letters only, so each can serve as its own pattern without
      // escaping.
      ASSERT_EQ(store.remove_int64(names[index].c_str(), out), store_success);
      // The remove took the first record of that name, which may be an earlier one.
      for (int64_t first = 0; first <= index; ++first) {
        if (used[first] && names[first] == names[index]) {
          used[first] = false;
          break;
        }
      }
    }
    for (const char* pattern : patterns) {
      const std::optional<std::regex> reference = reference_compile(pattern);
      // The patterns here are chosen by hand, so one that the reference cannot compile fails the
      // test instead of being skipped as in the random test.
      ASSERT_TRUE(reference) << pattern;
      int64_t expected = no_element;
      for (int64_t index = 0; index < records && expected == no_element; ++index) {
        if (used[index] && std::regex_match(names[index], *reference)) expected = index;
      }
      // Compiled once, before the lock is taken, and used for both walks, so a difference between
      // them can only come from the way of walking.
      const compiled_pattern compiled(pattern);
      for (const walk_hold hold : {walk_hold::whole, walk_hold::paced}) {
        mutex_lock lock(data_mutex);
        EXPECT_EQ(store.find_compiled(compiled, hold), expected)
            << pattern << ", text in 1 of " << marked_in
            << (hold == walk_hold::paced ? ", paced" : "");
      }
    }
  }
}

}  // namespace

}  // namespace quarn
