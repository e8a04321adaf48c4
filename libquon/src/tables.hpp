// Hash tables that stay whole when memory runs out.
//
// abseil's tables (the version Debian 12 ships) are left broken by an allocation that fails while
// they grow: the capacity is raised before the new storage is asked for, so the table's destructor
// then walks memory that is not its own and the process dies. A table constructed with a capacity
// is either made whole or never made. So a table that grows while memory may run out is grown
// here, before a key is added: when full, it moves into a new table twice its size, and abseil
// never has to grow it on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace libquon {

// Makes sure that adding one key does not make the table grow by itself; throws std::bad_alloc
// with the table unchanged when there is no room for a larger one.
template <typename Table>
void make_room_for_key(Table& table) {
  // Each entry is built anew from an rvalue of the old one: a map's const key is copied and its
  // value moved, a set's key copied. Nothing of that may throw, or a table would be left half moved.
  using Entry = typename Table::value_type;
  static_assert(std::is_nothrow_constructible_v<Entry, decltype(std::move(*table.begin()))>,
                "growing a table copies its keys and moves its values, which must not throw");
  const size_t capacity = table.bucket_count();
  // abseil grows a table of capacity c when it holds c - c / 8 keys (none is ever erased here);
  // 7c / 8 is never more, so the table grows here first.
  if (table.size() < capacity * 7 / 8) return;
  Table bigger(std::max<size_t>(2 * capacity + 1, 16));
  for (auto& entry : table) bigger.insert(std::move(entry));  // no allocation: `bigger` has room
  table.swap(bigger);
}

// try_emplace of a map, growing it safely when the key is new.
template <typename Map, typename Key, typename... Args>
std::pair<typename Map::iterator, bool> try_emplace_safely(Map& map, const Key& key, Args&&... args) {
  if (const auto it = map.find(key); it != map.end()) return {it, false};
  make_room_for_key(map);
  return map.try_emplace(key, std::forward<Args>(args)...);
}

// insert of a set, growing it safely when the key is new.
template <typename Set, typename Key>
void insert_safely(Set& set, const Key& key) {
  if (set.contains(key)) return;
  make_room_for_key(set);
  set.insert(key);
}

}  // namespace libquon
