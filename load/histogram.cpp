// Log-linear latency buckets. Below 2^bucket_bits every value has a bucket of
// its own; from there on, each power of two is split into half_buckets equal
// buckets, so a bucket is never wider than 1/half_buckets of its values.
#include <algorithm>
#include <bit>
#include <cmath>

#include "load/load.h"

namespace quarn::load {

namespace {

constexpr int bucket_bits = 8;
constexpr uint64_t half_buckets = uint64_t{1} << (bucket_bits - 1);
// Enough buckets for every 64-bit value.
constexpr std::size_t bucket_count = (64 - bucket_bits + 2) * half_buckets;

// How far value is shifted right so that it fits in bucket_bits bits.
int shift_of(uint64_t value) {
  return std::max(0, static_cast<int>(std::bit_width(value)) - bucket_bits);
}

std::size_t bucket_of(uint64_t value) {
  int shift = shift_of(value);
  return static_cast<std::size_t>(shift * half_buckets + (value >> shift));
}

// The highest value that falls into bucket.
uint64_t highest_in(std::size_t bucket) {
  if (bucket < 2 * half_buckets) return bucket;
  int shift = static_cast<int>(bucket / half_buckets) - 1;
  uint64_t top = bucket - shift * half_buckets;
  return ((top + 1) << shift) - 1;
}

}  // namespace

latency_histogram::latency_histogram() : counts_(bucket_count, 0) {}

void latency_histogram::record(uint64_t nanoseconds) {
  ++counts_[bucket_of(nanoseconds)];
  ++count_;
  max_ = std::max(max_, nanoseconds);
}

void latency_histogram::merge(const latency_histogram& other) {
  for (std::size_t bucket = 0; bucket < bucket_count; ++bucket) {
    counts_[bucket] += other.counts_[bucket];
  }
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t latency_histogram::percentile(double fraction) const {
  if (count_ == 0) return 0;
  auto wanted = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count_)));
  wanted = std::clamp<uint64_t>(wanted, 1, count_);
  uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < bucket_count; ++bucket) {
    seen += counts_[bucket];
    if (seen >= wanted) return std::min(highest_in(bucket), max_);
  }
  return max_;
}

}  // namespace quarn::load
