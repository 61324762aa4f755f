// A small process-local map: two parallel arrays of keys and values and a
// count.
//
// It keeps entries in the order they were added. Add appends without
// looking for an existing key, so a key may be present more than once; a
// lookup searches linearly from the first entry and gives the first match;
// removal deletes the first entry with the key and moves the later ones
// down, keeping their order; RemoveAll frees both arrays. Keys are compared
// with ==.
//
// The arrays grow by doubling rather than by one entry per add, so that a
// long run of adds costs amortised constant time; what a caller can observe
// (order, duplicates, first-match lookup and removal) is unchanged.
//
// Not thread-safe: every user guards its own map.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename K, typename V>
class QvSimpleMap {
  // Entries are moved with memmove and the arrays with realloc.
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "QvSimpleMap holds plain values only");

 public:
  QvSimpleMap() = default;
  ~QvSimpleMap() { RemoveAll(); }

  // A copy would share, and later free twice, its source's arrays.
  QvSimpleMap(const QvSimpleMap&) = delete;
  QvSimpleMap& operator=(const QvSimpleMap&) = delete;

  // Appends (key, value). False, with the map unchanged, when the arrays
  // cannot grow.
  bool Add(const K& key, const V& value) {
    if (m_Count == m_Capacity && !Grow()) return false;
    m_Keys[m_Count] = key;
    m_Values[m_Count] = value;
    ++m_Count;
    return true;
  }

  // The value of the first entry with `key` into *value (when value is not
  // null); false when no entry has the key.
  bool Lookup(const K& key, V* value) const {
    const size_t at = Find(key);
    if (at == kNotFound) return false;
    if (value != nullptr) *value = m_Values[at];
    return true;
  }

  // Removes the first entry with `key`; false when there is none.
  bool Remove(const K& key) {
    const size_t at = Find(key);
    if (at == kNotFound) return false;
    RemoveAt(at);
    return true;
  }

  // Removes the first entry for which match(key, value) is true.
  template <typename Match>
  bool RemoveFirstMatching(Match match) {
    for (size_t i = 0; i < m_Count; ++i) {
      if (match(m_Keys[i], m_Values[i])) {
        RemoveAt(i);
        return true;
      }
    }
    return false;
  }

  // Empties the map and frees both arrays.
  void RemoveAll() {
    std::free(m_Keys);
    std::free(m_Values);
    m_Keys = nullptr;
    m_Values = nullptr;
    m_Count = 0;
    m_Capacity = 0;
  }

  size_t Count() const { return m_Count; }
  bool IsEmpty() const { return m_Count == 0; }

  // REQUIRES: i < Count().
  const K& KeyAt(size_t i) const { return m_Keys[i]; }
  V& ValueAt(size_t i) { return m_Values[i]; }
  const V& ValueAt(size_t i) const { return m_Values[i]; }

 private:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);
  // The first growth makes room for this many entries.
  static constexpr size_t kFirstCapacity = 4;

  size_t Find(const K& key) const {
    for (size_t i = 0; i < m_Count; ++i) {
      if (m_Keys[i] == key) return i;
    }
    return kNotFound;
  }

  void RemoveAt(size_t at) {
    const size_t later = m_Count - at - 1;
    std::memmove(static_cast<void*>(m_Keys + at), m_Keys + at + 1, later * sizeof(K));
    std::memmove(static_cast<void*>(m_Values + at), m_Values + at + 1, later * sizeof(V));
    --m_Count;
  }

  // Doubles both arrays. Each array keeps whatever it got even when the
  // other cannot grow: m_Capacity only moves once both have room.
  bool Grow() {
    const size_t capacity = m_Capacity == 0 ? kFirstCapacity : m_Capacity * 2;
    if (capacity < m_Capacity || capacity > static_cast<size_t>(-1) / sizeof(K) ||
        capacity > static_cast<size_t>(-1) / sizeof(V)) {
      return false;
    }
    void* keys = std::realloc(static_cast<void*>(m_Keys), capacity * sizeof(K));
    if (keys == nullptr) return false;
    m_Keys = static_cast<K*>(keys);
    void* values = std::realloc(static_cast<void*>(m_Values), capacity * sizeof(V));
    if (values == nullptr) return false;
    m_Values = static_cast<V*>(values);
    m_Capacity = capacity;
    return true;
  }

  // The keys, m_Count of them in use.
  K* m_Keys = nullptr;
  // The values, parallel to m_Keys.
  V* m_Values = nullptr;
  // Entries in use.
  size_t m_Count = 0;
  // Entries both arrays have room for.
  size_t m_Capacity = 0;
};
