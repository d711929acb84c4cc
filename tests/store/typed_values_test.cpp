// The store's three kinds of value through its operations: what each stores,
// fetches and removes, what it refuses, and what it prints.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

#include "tests/store/store_test_support.h"
#include "tests/support/descriptors.h"

namespace quarn {

namespace {

using quarn_test::descriptor_capture;

// GoogleTest builds a new fixture for each test, so no element carries over from one to the next.
// When the table cannot be made, the fatal assertion in SetUp keeps the test body from running.
class typed_values : public store_test {
 protected:
  void SetUp() override { ASSERT_TRUE(make_table(table_size)); }

  // Few enough records for a test to fill the table or walk all of it in a short loop.
  static constexpr int64_t table_size = 8;

  // Copies the record while data_mutex is held, so a test can check several fields afterwards
  // without the lock. The copy is a snapshot: a later store or remove does not show in its type,
  // size or name. index is not checked here and must lie in 0 to table_size - 1.
  data_element record(int64_t index) {
    mutex_lock lock(data_mutex);
    return store.elements[index];
  }
};

struct text_case {
  std::string value;
  uint8_t type;
  // The size expected in the record. For TYPE_STRING it counts the terminating zero, so "xy" gives
  // 3 and the empty text 1; a lone character kept as TYPE_BYTE gives 1 without one.
  int64_t size;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// text_case. Printing the length keeps a 512-character value out of the test output.
void PrintTo(const text_case& c, std::ostream* out) {
  *out << c.value.size() << " characters";
}

// typed_values already derives from testing::Test, so only the parameter interface is added;
// testing::TestWithParam would bring in a second testing::Test base.
class stored_text : public typed_values, public testing::WithParamInterface<text_case> {};

TEST_P(stored_text, takes_its_kind_and_size_from_its_length_and_reads_back) {
  const text_case& c = GetParam();
  ASSERT_EQ(store.store_byte("t", c.value.c_str()), store_success);
  // The first store into an empty table takes record 0.
  const data_element stored = record(0);
  EXPECT_EQ(stored.type, c.type);
  EXPECT_EQ(stored.size, c.size);
  EXPECT_STREQ(stored.name, "t");
  // Filled beforehand so that the empty text proves something: get_byte has to write a terminating
  // zero over "unchanged" for the comparison below to hold.
  char out[text_buffer_size] = "unchanged";
  EXPECT_EQ(store.get_byte("t", out), store_success);
  EXPECT_EQ(out, c.value);
}

// The cases sit on the borders between kinds: exactly one character is a TYPE_BYTE, while none,
// two, and the longest accepted length of 512 are TYPE_STRING. The next length, 513, is refused in
// a test of its own below.
INSTANTIATE_TEST_SUITE_P(cases, stored_text,
                         testing::Values(text_case{"x", TYPE_BYTE, 1},
                                         text_case{"", TYPE_STRING, 1},
                                         text_case{"xy", TYPE_STRING, 3},
                                         text_case{std::string(512, 'v'), TYPE_STRING, 513}));

TEST_F(typed_values, store_copies_the_callers_text) {
  char value[] = "abc";
  ASSERT_EQ(store.store_byte("t", value), store_success);
  // Overwrites the caller's array after the store, with text of the same length so that it fits.
  // Had the store kept the pointer, the get would return "zzz".
  strcpy(value, "zzz");
  char out[text_buffer_size];
  ASSERT_EQ(store.get_byte("t", out), store_success);
  EXPECT_STREQ(out, "abc");
}

TEST_F(typed_values, text_longer_than_512_characters_is_refused_writing_nothing) {
  const std::string value(513, 'v');
  descriptor_capture printed{STDOUT_FILENO};
  EXPECT_EQ(store.store_byte("t", value.c_str()), store_failure);
  // finish returns an optional, so a capture that failed gives nullopt and fails the comparison
  // too, instead of passing for silence.
  EXPECT_EQ(printed.finish(), "");
  EXPECT_EQ(type_at(0), TYPE_FREE);
}

TEST_F(typed_values, name_of_127_characters_is_refused_by_every_store) {
  const std::string name(longest_name + 1, 'n');
  EXPECT_EQ(store.store_byte(name.c_str(), "v"), store_failure);
  EXPECT_EQ(store.store_int64(name.c_str(), 1), store_failure);
  EXPECT_EQ(store.store_double(name.c_str(), 1.0), store_failure);
  EXPECT_EQ(type_at(0), TYPE_FREE);
  // The other side of the limit: one character fewer is accepted. It lands in record 0, which also
  // shows that the three refused stores used up no record.
  const std::string longest(longest_name, 'n');
  ASSERT_EQ(store.store_int64(longest.c_str(), 5), store_success);
  EXPECT_EQ(record(0).name, longest);
}

TEST_F(typed_values, numbers_round_trip_exactly) {
  // Extreme values show a lossy path at once: denorm_min, for one, would become zero if it passed
  // through text with six decimals.
  const int64_t low = std::numeric_limits<int64_t>::min();
  const double tiny = std::numeric_limits<double>::denorm_min();
  ASSERT_EQ(store.store_int64("low", low), store_success);
  ASSERT_EQ(store.store_double("tiny", tiny), store_success);
  EXPECT_EQ(record(0).type, TYPE_INT64);
  EXPECT_EQ(record(1).type, TYPE_DOUBLE);
  // A number counts as one item, whatever its width in bytes.
  EXPECT_EQ(record(1).size, 1);
  int64_t integer = 0;
  double number = 0;
  EXPECT_EQ(store.get_int64("low", integer), store_success);
  EXPECT_EQ(integer, low);
  EXPECT_EQ(store.get_double("tiny", number), store_success);
  EXPECT_EQ(number, tiny);
}

TEST_F(typed_values, full_table_refuses_stores_silently_until_a_remove_frees_a_record) {
  for (int64_t index = 0; index < table_size; ++index) {
    ASSERT_EQ(store.store_int64(numbered("n", index).c_str(), index), store_success);
  }
  // Started only after the table is full, so the captured text belongs to the three refused stores
  // alone.
  descriptor_capture printed{STDOUT_FILENO};
  EXPECT_EQ(store.store_byte("x", "text"), store_failure);
  EXPECT_EQ(store.store_int64("x", 9), store_failure);
  EXPECT_EQ(store.store_double("x", 9.0), store_failure);
  EXPECT_EQ(printed.finish(), "");
  // A refused store must not leave its name behind for a later lookup to find.
  EXPECT_EQ(find("x"), no_element);

  int64_t out = -1;
  // Frees record 2 in the middle of the full table. The store of "x" then has just that record to
  // go to, so find("x") gives 2, while the pattern over the remaining names still gives the lowest
  // match, 0.
  ASSERT_EQ(store.remove_int64("n2", out), store_success);
  ASSERT_EQ(store.store_byte("x", "text"), store_success);
  EXPECT_EQ(find("x"), 2);
  EXPECT_EQ(find("n[0-9]"), 0);
}

TEST_F(typed_values, equal_names_serve_the_lowest_index_and_a_new_store_can_hide_an_older) {
  ASSERT_EQ(store.store_int64("x", 1), store_success);
  ASSERT_EQ(store.store_int64("x", 2), store_success);
  int64_t out = 0;
  // Records 0 and 1 now hold 1 and 2 under the same name. The get serves record 0, the remove
  // frees it, and the next get moves on to record 1.
  EXPECT_EQ(store.get_int64("x", out), store_success);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(store.remove_int64("x", out), store_success);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(store.get_int64("x", out), store_success);
  EXPECT_EQ(out, 2);
  // The new element takes the freed record 0, ahead of the older one in record 1. Lookup goes by
  // index and not by age, so 3 is served and 2 is hidden until record 0 is free again.
  ASSERT_EQ(store.store_int64("x", 3), store_success);
  EXPECT_EQ(find("x"), 0);
  EXPECT_EQ(store.get_int64("x", out), store_success);
  EXPECT_EQ(out, 3);
}

TEST_F(typed_values, get_leaves_the_element_and_remove_frees_its_record) {
  ASSERT_EQ(store.store_byte("keep", "value"), store_success);
  char first[text_buffer_size] = "";
  char second[text_buffer_size] = "";
  EXPECT_EQ(store.get_byte("keep", first), store_success);
  EXPECT_EQ(store.get_byte("keep", second), store_success);
  EXPECT_STREQ(first, "value");
  EXPECT_STREQ(second, "value");

  char removed[text_buffer_size] = "";
  // Removes through a pattern where the gets used the exact name; both must reach the same
  // element.
  EXPECT_EQ(store.remove_byte("k.*", removed), store_success);
  EXPECT_STREQ(removed, "value");
  const data_element freed = record(0);
  EXPECT_EQ(freed.type, TYPE_FREE);
  EXPECT_EQ(freed.name[0], '\0');
  EXPECT_STREQ(freed.name + 1, "eep") << "a remove clears only the first character";
  // The name must miss although "eep" is still in the freed record.
  EXPECT_EQ(store.get_byte("keep", removed), store_failure);
}

TEST_F(typed_values, miss_prints_nothing_and_leaves_every_output) {
  // Keeps the table from being empty, so the misses below come from the name not matching. The
  // check of type_at(0) at the end shows that no failed remove took this element instead.
  ASSERT_EQ(store.store_int64("n", 1), store_success);
  char text[text_buffer_size] = "kept";
  int64_t integer = 7;
  double number = 7.5;
  descriptor_capture printed{STDOUT_FILENO};
  EXPECT_EQ(store.get_byte("m", text), store_failure);
  EXPECT_EQ(store.remove_byte("m", text), store_failure);
  EXPECT_EQ(store.get_int64("m", integer), store_failure);
  EXPECT_EQ(store.remove_int64("m", integer), store_failure);
  EXPECT_EQ(store.get_double("m", number), store_failure);
  EXPECT_EQ(store.remove_double("m", number), store_failure);
  EXPECT_EQ(printed.finish(), "");
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(integer, 7);
  EXPECT_EQ(number, 7.5);
  EXPECT_EQ(type_at(0), TYPE_INT64);
}

// The outputs a get or remove may write, filled so that a write shows.
struct outputs {
  char text[text_buffer_size] = "kept";
  int64_t integer = 7;
  double number = 7.5;
};

// Each operation meets a first match of another kind at index 1, stored by
// store_first.
struct wrong_kind_case {
  const char* operation;
  // A plain function pointer, which the captureless lambdas in the table of cases convert to. Each
  // one looks up "v" and passes the member of out that fits its operation.
  uint16_t (*run)(data_store& store, outputs& out);
  const char* stored_kind;
  uint16_t (*store_first)(data_store& store);
  // The type that index 1 must still have after the refusal.
  uint8_t stored;
  // All that the operation may print, compared whole, newline included.
  const char* line;
};

void PrintTo(const wrong_kind_case& c, std::ostream* out) {
  *out << c.operation << " on " << c.stored_kind;
}

class wrong_kind : public typed_values, public testing::WithParamInterface<wrong_kind_case> {};

TEST_P(wrong_kind, first_match_decides_prints_its_line_and_stays) {
  const wrong_kind_case& c = GetParam();
  // Takes record 0 so that the element under test lands at index 1, the index named in the
  // expected lines.
  ASSERT_EQ(store.store_int64("other", 0), store_success);
  ASSERT_EQ(c.store_first(store), store_success);
  // A later element of every kind matches too; the first match alone decides.
  ASSERT_EQ(store.store_byte("v", "late"), store_success);
  ASSERT_EQ(store.store_int64("v", 2), store_success);
  ASSERT_EQ(store.store_double("v", 2.0), store_success);
  outputs out;
  // Begins after the five stores, so that only the output of run is compared.
  descriptor_capture printed{STDOUT_FILENO};
  EXPECT_EQ(c.run(store, out), store_failure);
  EXPECT_EQ(printed.finish(), c.line);
  EXPECT_STREQ(out.text, "kept");
  EXPECT_EQ(out.integer, 7);
  EXPECT_EQ(out.number, 7.5);
  EXPECT_EQ(type_at(1), c.stored);
}

// These three helpers share the name "v" with the lambdas that read it; changing it on one side
// turns the refusal into a plain miss, which prints nothing.
uint16_t store_integer(data_store& store) {
  return store.store_int64("v", 1);
}
uint16_t store_number(data_store& store) {
  return store.store_double("v", 1.0);
}
uint16_t store_text(data_store& store) {
  return store.store_byte("v", "text");
}

// Each get and remove meets one kind it does not serve. A remove expects the same line as its get,
// so a change of wording in the store has to be made in both cases.
INSTANTIATE_TEST_SUITE_P(
    cases, wrong_kind,
    testing::Values(
        wrong_kind_case{
            "get_byte", [](data_store& s, outputs& o) { return s.get_byte("v", o.text); },
            "an integer", store_integer, TYPE_INT64, "get_byte: element 1is not byte/string!\n"},
        wrong_kind_case{
            "remove_byte", [](data_store& s, outputs& o) { return s.remove_byte("v", o.text); },
            "a double", store_number, TYPE_DOUBLE, "get_byte: element 1is not byte/string!\n"},
        wrong_kind_case{"get_int64",
                        [](data_store& s, outputs& o) { return s.get_int64("v", o.integer); },
                        "a text", store_text, TYPE_STRING, "get_int64: element 1 is not int64!\n"},
        wrong_kind_case{"remove_int64",
                        [](data_store& s, outputs& o) { return s.remove_int64("v", o.integer); },
                        "a double", store_number, TYPE_DOUBLE,
                        "get_int64: element 1 is not int64!\n"},
        wrong_kind_case{
            "get_double", [](data_store& s, outputs& o) { return s.get_double("v", o.number); },
            "an integer", store_integer, TYPE_INT64, "get_double: element 1 is not double!\n"},
        wrong_kind_case{"remove_double",
                        [](data_store& s, outputs& o) { return s.remove_double("v", o.number); },
                        "a text", store_text, TYPE_STRING,
                        "get_double: element 1 is not double!\n"}));

enum class read_operation { get, remove };

// What a get or remove of kind delivered through a pattern compiled
// beforehand, as text; nothing when it failed.
template <value_kind kind>
std::optional<std::string> served(data_store& store, read_operation operation,
                                  const compiled_pattern& pattern) {
  // The operation is chosen at run time but kind is fixed at compile time, so out always has the
  // type that the chosen call expects.
  auto run = [&](value_destination<kind> out) {
    return operation == read_operation::get ? store.get_compiled<kind>(pattern, out)
                                            : store.remove_compiled<kind>(pattern, out);
  };
  // Text is written into a buffer of the caller and a number into a variable. The branch for the
  // other kinds is discarded, so run(out) is compiled only with a destination that suits kind.
  if constexpr (kind == value_kind::text) {
    char out[text_buffer_size] = "";
    if (run(out) != store_success) return std::nullopt;
    return std::string(out);
  } else {
    std::conditional_t<kind == value_kind::integer, int64_t, double> out{};
    if (run(out) != store_success) return std::nullopt;
    // A double comes out with six decimals, 1.5 as "1.500000", so callers must build the expected
    // text with std::to_string as well.
    return std::to_string(out);
  }
}

// Gets and removes through one compiled pattern, which must serve first,
// then second, then nothing.
template <value_kind kind>
void expect_served_in_turn(data_store& store, const char* pattern, const std::string& first,
                           const std::string& second) {
  const compiled_pattern compiled(pattern);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(first), std::optional<std::string>(second)}) {
    // The get comes before the remove because the remove takes the element away. For "i" the order
    // is get 1, remove 1, get 2, remove 2, and then both find nothing, all through the same
    // compiled object.
    EXPECT_EQ(served<kind>(store, read_operation::get, compiled), value) << pattern;
    EXPECT_EQ(served<kind>(store, read_operation::remove, compiled), value) << pattern;
  }
  EXPECT_EQ(served<kind>(store, read_operation::get, compiled), std::nullopt) << pattern;
  EXPECT_EQ(served<kind>(store, read_operation::remove, compiled), std::nullopt) << pattern;
}

// A connection compiles a pattern once and sends it again and again: each
// get or remove through it answers from the table as it then is. An exact
// name (looked up in the index), a literal prefix (a walk of its name range)
// and a scan of the table each serve the element behind a removed one next.
TEST_F(typed_values, pattern_compiled_once_serves_each_get_and_remove_from_the_table_as_it_is) {
  // The kinds are interleaved, texts in records 0 and 3, integers in 1 and 4, doubles in 2 and 5,
  // so each pattern has to pass over elements of other names to reach its second match.
  ASSERT_EQ(store.store_byte("t1", "first"), store_success);
  ASSERT_EQ(store.store_int64("i", 1), store_success);
  ASSERT_EQ(store.store_double("d1", 1.5), store_success);
  ASSERT_EQ(store.store_byte("t2", "second"), store_success);
  ASSERT_EQ(store.store_int64("i", 2), store_success);
  ASSERT_EQ(store.store_double("d2", 2.5), store_success);
  expect_served_in_turn<value_kind::text>(store, "t[0-9]", "first", "second");
  expect_served_in_turn<value_kind::integer>(store, "i", "1", "2");
  expect_served_in_turn<value_kind::number>(store, "d1|d2", std::to_string(1.5),
                                            std::to_string(2.5));
  // The six removes above have taken out all six elements.
  EXPECT_EQ(find(".*"), no_element);
}

TEST_F(typed_values, remove_all_releases_texts_and_frees_every_record) {
  // One character and a longer text, so that both stored forms of text are released.
  ASSERT_EQ(store.store_byte("a", "x"), store_success);
  ASSERT_EQ(store.store_byte("b", "long text"), store_success);
  ASSERT_EQ(store.store_int64("c", 1), store_success);
  ASSERT_EQ(store.store_double("d", 1.0), store_success);
  {
    // remove_all is called with data_mutex held by the caller, unlike the stores and gets in these
    // tests. The block ends before the checks so that the lock is free again for them.
    mutex_lock lock(data_mutex);
    EXPECT_EQ(store.remove_all(), store_success);
  }
  for (int64_t index = 0; index < table_size; ++index) EXPECT_EQ(type_at(index), TYPE_FREE);
  EXPECT_EQ(find(".*"), no_element);
  // The emptied table must still take elements, starting again at record 0.
  ASSERT_EQ(store.store_int64("e", 2), store_success);
  EXPECT_EQ(find("e"), 0);
}

}  // namespace

}  // namespace quarn
