#include "libquon/src/tables.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

namespace {

// Allocations fail while `g_fail` is set, as they do when memory runs out.
bool g_fail = false;

template <typename T>
struct FailingAllocator {
  using value_type = T;
  FailingAllocator() = default;
  template <typename U>
  FailingAllocator(const FailingAllocator<U>&) {}
  T* allocate(size_t n) {
    if (g_fail) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const FailingAllocator&, const FailingAllocator&) { return true; }
};

using Map = absl::flat_hash_map<uint32_t, std::string, absl::Hash<uint32_t>, std::equal_to<>,
                                FailingAllocator<std::pair<const uint32_t, std::string>>>;
using Set = absl::flat_hash_set<uint32_t, absl::Hash<uint32_t>, std::equal_to<>, FailingAllocator<uint32_t>>;

// Without the safe growth, the table's destructor walks memory it does not own after the failed
// growth (ASan reports it; a release build often crashes).
TEST(tables, a_table_that_cannot_grow_stays_whole_and_keeps_its_keys) {
  for (const uint32_t count : {1u, 7u, 14u, 15u, 100u, 1000u}) {
    SCOPED_TRACE(count);
    Map map;
    Set set;
    for (uint32_t k = 0; k < count; ++k) {
      libquon::try_emplace_safely(map, k, std::to_string(k));
      libquon::insert_safely(set, k);
    }
    g_fail = true;
    uint32_t added = 0;
    try {
      for (uint32_t k = count;; ++k, ++added) {
        libquon::insert_safely(set, k);
        libquon::try_emplace_safely(map, k, "x");  // short: no allocation of its own
      }
    } catch (const std::bad_alloc&) {
    }
    g_fail = false;
    ASSERT_LE(map.size(), set.size());
    for (uint32_t k = 0; k < count; ++k) {
      ASSERT_TRUE(set.contains(k)) << k;
      ASSERT_EQ(map.at(k), std::to_string(k)) << k;
    }
    EXPECT_EQ(set.size(), count + added + (map.size() < set.size() ? 1 : 0));
    // Once memory is back the tables grow as before.
    for (uint32_t k = 0; k < 3 * count; ++k) {
      libquon::try_emplace_safely(map, k + 5000, "y");
      libquon::insert_safely(set, k + 5000);
    }
    EXPECT_EQ(map.at(5000), "y");
  }
}

TEST(tables, safe_inserts_keep_the_first_value_of_a_key) {
  absl::flat_hash_map<uint32_t, int> map;
  EXPECT_TRUE(libquon::try_emplace_safely(map, 1u, 10).second);
  const auto [it, inserted] = libquon::try_emplace_safely(map, 1u, 20);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->second, 10);
}

}  // namespace
