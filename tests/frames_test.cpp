#include "libquon/src/frames.hpp"

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace {

using libquon::CanFrame;
using libquon::FrameList;

CanFrame frame(uint64_t i) {
  return {.time = static_cast<double>(i) / 100.0, .data = i * 0x0101010101ULL, .id = static_cast<uint32_t>(i % 2048),
          .channel = static_cast<uint8_t>(i), .dlc = static_cast<uint8_t>(i % 9)};
}

bool same(const CanFrame& a, const CanFrame& b) {
  return a.time == b.time && a.data == b.data && a.id == b.id && a.channel == b.channel && a.dlc == b.dlc;
}

// Growth by push_back moves the list from the heap into huge-page mappings and between them;
// every frame must come through, and copies and moves of a large list keep it whole.
TEST(frame_list, keeps_every_frame_while_it_grows_past_the_large_list_size) {
  const size_t count = 3 * libquon::kLargeListBytes / sizeof(CanFrame) + 17;
  FrameList list;
  for (uint64_t i = 0; i < count; ++i) list.push_back(frame(i));
  ASSERT_EQ(list.size(), count);
  for (uint64_t i = 0; i < count; ++i) ASSERT_TRUE(same(list[i], frame(i))) << i;

  FrameList copy = list;
  FrameList moved = std::move(list);
  copy.shrink_to_fit();  // a large list
  moved.resize(100);
  moved.shrink_to_fit();  // back on the heap
  ASSERT_EQ(copy.size(), count);
  EXPECT_TRUE(same(copy.back(), frame(count - 1)));
  ASSERT_EQ(moved.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_TRUE(same(moved[i], frame(i))) << i;
}

TEST(frame_list, a_large_list_starts_on_a_huge_page_boundary) {
  FrameList list;
  list.reserve(libquon::kLargeListBytes / sizeof(CanFrame) + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.data()) % (uintptr_t{2} << 20), 0u);
}

}  // namespace
