// Owners of process-heap storage, for both libraries. Heap storage (not operator new) so that
// running out of memory is a result the caller sees, never an exception, and so that tests can
// count and fail every allocation at the libraries' imports. Each owner is a UniqueResource
// with heap traits and a static Allocate that gives an empty owner on failure.
#pragma once

#include <windows.h>

#include <cstddef>
#include <new>
#include <utility>

#include "unique_resource.h"

namespace qm {

// Neither HeapAlloc nor HeapFree is asked for anything special unless the caller says so.
inline constexpr DWORD kNoHeapFlags = 0;

namespace heap {

// Room for `count` elements of T, or null (also when the byte size would overflow).
template <typename T>
T* Allocate(std::size_t count, DWORD flags) noexcept {
  if (count == 0 || count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
  return static_cast<T*>(::HeapAlloc(::GetProcessHeap(), flags, count * sizeof(T)));
}

inline void Free(void* block) noexcept {
  if (block != nullptr) (void)::HeapFree(::GetProcessHeap(), kNoHeapFlags, block);
}

// A block given back to the heap as it is (its elements need no destruction).
struct BlockTraits {
  static std::nullptr_t Empty() noexcept { return nullptr; }
  static void Close(void* block) noexcept { Free(block); }
};

// A block and its element count.
template <typename T>
struct Run {
  T* data = nullptr;
  std::size_t count = 0;
};
template <typename T>
struct RunTraits {
  static Run<T> Empty() noexcept { return {}; }
  static bool IsEmpty(const Run<T>& run) noexcept { return run.data == nullptr; }
  static void Close(const Run<T>& run) noexcept { Free(run.data); }
};

// A block of `capacity` elements of which the first `count` are live objects.
template <typename T>
struct Items {
  T* data = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
};
template <typename T>
struct ItemsTraits {
  static Items<T> Empty() noexcept { return {}; }
  static bool IsEmpty(const Items<T>& items) noexcept { return items.data == nullptr; }
  static void Close(const Items<T>& items) noexcept {
    for (std::size_t i = 0; i < items.count; ++i) items.data[i].~T();
    Free(items.data);
  }
};

}  // namespace heap

// One pointer to zero-filled heap storage for a T or a run of them; no size beside it, so it
// fits records that must stay pointer-sized.
template <typename T>
class HeapPtr : public UniqueResource<T*, heap::BlockTraits> {
 public:
  using UniqueResource<T*, heap::BlockTraits>::UniqueResource;

  // Empty when the heap refuses.
  static HeapPtr Allocate(std::size_t count = 1) noexcept {
    return HeapPtr{heap::Allocate<T>(count, HEAP_ZERO_MEMORY)};
  }
};

// A block of Count elements of T (zero-filled unless asked otherwise), with its count.
template <typename T>
class HeapArray : public UniqueResource<heap::Run<T>, heap::RunTraits<T>> {
  using Owner = UniqueResource<heap::Run<T>, heap::RunTraits<T>>;

 public:
  using Owner::Owner;

  // Empty on failure (or on a count whose byte size would overflow).
  static HeapArray Allocate(std::size_t count) noexcept { return AllocateWith(count, HEAP_ZERO_MEMORY); }

  // The same, but not zero-filled: for storage that a platform call is about to overwrite.
  static HeapArray AllocateForOverwrite(std::size_t count) noexcept { return AllocateWith(count, kNoHeapFlags); }

  T* get() const noexcept { return Owner::get().data; }
  std::size_t size() const noexcept { return Owner::get().count; }
  T& operator[](std::size_t i) const noexcept { return get()[i]; }

 private:
  static HeapArray AllocateWith(std::size_t count, DWORD flags) noexcept {
    T* data = heap::Allocate<T>(count, flags);
    return HeapArray{data != nullptr ? heap::Run<T>{data, count} : heap::Run<T>{}};
  }
};

// An ordered list that grows on the heap. Append reports a list that cannot grow, and the list
// keeps what it had: the caller ends its walk there.
template <typename T>
class HeapList : public UniqueResource<heap::Items<T>, heap::ItemsTraits<T>> {
  using Owner = UniqueResource<heap::Items<T>, heap::ItemsTraits<T>>;

 public:
  using Owner::Owner;

  // False, with the list unchanged, when no room for one more item could be had.
  bool Append(T item) noexcept {
    heap::Items<T>& items = this->held();
    if (items.count == items.capacity && !Grow(items)) return false;
    new (items.data + items.count) T(std::move(item));
    ++items.count;
    return true;
  }

  std::size_t size() const noexcept { return Owner::get().count; }
  bool empty() const noexcept { return size() == 0; }
  T* begin() const noexcept { return Owner::get().data; }
  T* end() const noexcept { return begin() + size(); }
  T& operator[](std::size_t i) const noexcept { return begin()[i]; }

 private:
  static constexpr std::size_t kFirstCapacity = 16;

  // Moves the items into a block twice as large; false, with the list as it was, when the heap
  // refuses.
  static bool Grow(heap::Items<T>& items) noexcept {
    const std::size_t wanted = items.capacity == 0 ? kFirstCapacity : items.capacity * 2;
    if (wanted < items.capacity) return false;
    T* grown = heap::Allocate<T>(wanted, kNoHeapFlags);
    if (grown == nullptr) return false;
    for (std::size_t i = 0; i < items.count; ++i) {
      new (grown + i) T(std::move(items.data[i]));
      items.data[i].~T();
    }
    heap::Free(std::exchange(items.data, grown));
    items.capacity = wanted;
    return true;
  }
};

}  // namespace qm
