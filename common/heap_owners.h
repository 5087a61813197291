// Owners of process-heap storage, for both libraries. Heap storage (not operator new) so that
// running out of memory is a result the caller sees, never an exception, and so that tests can
// count and fail every allocation at the libraries' imports. Each owner is made by a static
// Allocate that gives an empty owner on failure.
#pragma once

#include <windows.h>

#include <cstddef>
#include <new>
#include <utility>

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

}  // namespace heap

// One pointer to zero-filled heap storage for a T or a run of them; no size beside it, so it
// fits records that must stay pointer-sized. The pointer reads null before the block is freed.
template <typename T>
class HeapPtr {
 public:
  HeapPtr() noexcept = default;
  HeapPtr(const HeapPtr&) = delete;
  HeapPtr& operator=(const HeapPtr&) = delete;
  HeapPtr(HeapPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  HeapPtr& operator=(HeapPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~HeapPtr() { reset(); }

  // Empty when the heap refuses.
  static HeapPtr Allocate(std::size_t count = 1) noexcept {
    HeapPtr result;
    result.ptr_ = heap::Allocate<T>(count, HEAP_ZERO_MEMORY);
    return result;
  }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  void reset() noexcept { heap::Free(std::exchange(ptr_, nullptr)); }

 private:
  T* ptr_ = nullptr;
};

// A block of Count elements of T (zero-filled unless asked otherwise), with its count.
template <typename T>
class HeapArray {
 public:
  HeapArray() noexcept = default;
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  HeapArray(HeapArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  HeapArray& operator=(HeapArray&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~HeapArray() { reset(); }

  // Empty on failure (or on a count whose byte size would overflow).
  static HeapArray Allocate(std::size_t count) noexcept { return AllocateWith(count, HEAP_ZERO_MEMORY); }

  // The same, but not zero-filled: for storage that a platform call is about to overwrite.
  static HeapArray AllocateForOverwrite(std::size_t count) noexcept { return AllocateWith(count, kNoHeapFlags); }

  T* get() const noexcept { return data_; }
  std::size_t size() const noexcept { return count_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }

  void reset() noexcept {
    heap::Free(std::exchange(data_, nullptr));
    count_ = 0;
  }

 private:
  static HeapArray AllocateWith(std::size_t count, DWORD flags) noexcept {
    HeapArray result;
    result.data_ = heap::Allocate<T>(count, flags);
    if (result.data_ != nullptr) result.count_ = count;
    return result;
  }

  T* data_ = nullptr;
  std::size_t count_ = 0;
};

// An ordered list that grows on the heap. Append reports a list that cannot grow, and the list
// keeps what it had: the caller ends its walk there.
template <typename T>
class HeapList {
 public:
  HeapList() noexcept = default;
  HeapList(const HeapList&) = delete;
  HeapList& operator=(const HeapList&) = delete;
  HeapList(HeapList&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HeapList& operator=(HeapList&& other) noexcept {
    if (this != &other) {
      reset();
      items_ = std::exchange(other.items_, nullptr);
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~HeapList() { reset(); }

  // False, with the list unchanged, when no room for one more item could be had.
  bool Append(T item) noexcept {
    if (count_ == capacity_ && !Grow()) return false;
    new (items_ + count_) T(std::move(item));
    ++count_;
    return true;
  }

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  T* begin() const noexcept { return items_; }
  T* end() const noexcept { return items_ + count_; }
  T& operator[](std::size_t i) const noexcept { return items_[i]; }

  void reset() noexcept {
    for (std::size_t i = 0; i < count_; ++i) items_[i].~T();
    heap::Free(std::exchange(items_, nullptr));
    count_ = 0;
    capacity_ = 0;
  }

 private:
  static constexpr std::size_t kFirstCapacity = 16;

  bool Grow() noexcept {
    const std::size_t wanted = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    if (wanted < capacity_) return false;
    T* grown = heap::Allocate<T>(wanted, kNoHeapFlags);
    if (grown == nullptr) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      new (grown + i) T(std::move(items_[i]));
      items_[i].~T();
    }
    heap::Free(std::exchange(items_, grown));
    capacity_ = wanted;
    return true;
  }

  T* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qm
