// The latency buckets of quarn-benchmark: exact small values, a bounded error
// for large ones, and merging that gives the same answers as one histogram.
#include <cstdint>

#include "gtest/gtest.h"
#include "load/load.h"

namespace quarn {

namespace {

using load::latency_histogram;

TEST(latency_histogram, percentiles_are_exact_for_small_values) {
  latency_histogram latencies;
  // Five values make each rank easy to follow: 0.6 falls on the third, the last 5, and 0.8 on the
  // fourth, 200. A rank one too high would give 200 and 255.
  for (uint64_t value : {5, 5, 5, 200, 255}) latencies.record(value);
  EXPECT_EQ(latencies.count(), 5u);
  EXPECT_EQ(latencies.percentile(0.5), 5u);
  EXPECT_EQ(latencies.percentile(0.6), 5u);
  EXPECT_EQ(latencies.percentile(0.8), 200u);
  EXPECT_EQ(latencies.percentile(1.0), 255u);
  EXPECT_EQ(latencies.max(), 255u);
}

TEST(latency_histogram, large_values_are_reported_less_than_one_percent_high) {
  struct spread_case {
    uint64_t step;  // the values recorded are step, 2 step, ... 100000 step
  };
  for (spread_case spread : {spread_case{1}, {37}, {1000003}}) {
    latency_histogram latencies;
    for (uint64_t at = 1; at <= 100000; ++at) latencies.record(at * spread.step);
    for (double fraction : {0.5, 0.9, 0.99, 0.999}) {
      // The values are the multiples of step in order, so the one at rank r is r * step: for 0.9
      // and step 37, 90000 * 37 = 3330000.
      uint64_t exact = static_cast<uint64_t>(fraction * 100000) * spread.step;
      uint64_t reported = latencies.percentile(fraction);
      // The error may go upwards only: for 3330000, a report from 3330000 to just under 3363300
      // passes.
      EXPECT_GE(reported, exact) << spread.step << " at " << fraction;
      EXPECT_LT(static_cast<double>(reported), static_cast<double>(exact) * 1.01)
          << spread.step << " at " << fraction;
    }
    // The top percentile has no such tolerance; it must be the largest value recorded.
    EXPECT_EQ(latencies.percentile(1.0), 100000 * spread.step);
  }
}

TEST(latency_histogram, merged_halves_answer_as_the_whole) {
  latency_histogram whole, low, high;
  for (uint64_t at = 1; at <= 20000; ++at) {
    uint64_t value = at * at;
    whole.record(value);
    (at % 2 ? low : high).record(value);
  }
  // The largest value, 20000 squared, went into high, so low.max() is right only if merge carries
  // the maximum over.
  low.merge(high);
  EXPECT_EQ(low.count(), whole.count());
  EXPECT_EQ(low.max(), whole.max());
  for (double fraction : {0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
    EXPECT_EQ(low.percentile(fraction), whole.percentile(fraction)) << fraction;
  }
}

TEST(latency_histogram, an_empty_histogram_reports_zero) {
  latency_histogram latencies;
  EXPECT_EQ(latencies.percentile(0.5), 0u);
  EXPECT_EQ(latencies.max(), 0u);
  // The top of the range must be counted and come back unchanged.
  latencies.record(UINT64_MAX);
  EXPECT_EQ(latencies.percentile(0.5), UINT64_MAX);
}

}  // namespace

}  // namespace quarn
