// The one owner template of both libraries: every handle, key, library, heap block and COM
// reference is a UniqueResource, told apart only by its traits (which value is empty and how a
// held one is released), so the move, reset and put() are written once, here.
#pragma once

#include <type_traits>
#include <utility>

namespace qm {

// Owns one value of type T. `Traits` gives Empty() (the value that holds nothing) and Close(T)
// (how a held value is released); a T that is a small record (a block and its count) is told
// empty by Traits::IsEmpty, which looks at the block alone.
template <typename T, typename Traits>
class UniqueResource {
 public:
  UniqueResource() noexcept = default;
  explicit UniqueResource(T value) noexcept : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() {
    if (!IsEmpty(value_)) Traits::Close(value_);
  }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return !IsEmpty(value_); }

  // The pointed-to object, for owners of a pointer.
  auto operator->() const noexcept requires std::is_pointer_v<T> { return value_; }
  auto& operator*() const noexcept requires std::is_pointer_v<T> { return *value_; }

  // Releases what is held and hands out the slot for an API's out-parameter.
  T* put() noexcept {
    reset();
    return &value_;
  }

  T release() noexcept { return std::exchange(value_, Empty()); }

  void reset(T value = Empty()) noexcept {
    T old = std::exchange(value_, value);
    if (!IsEmpty(old)) Traits::Close(old);
  }

 protected:
  // For owners whose held record changes while it stays held (a list that grows).
  T& held() noexcept { return value_; }

 private:
  static T Empty() noexcept { return Traits::Empty(); }
  static bool IsEmpty(const T& value) noexcept {
    if constexpr (requires { Traits::IsEmpty(value); }) {
      return Traits::IsEmpty(value);
    } else {
      return value == Empty();
    }
  }

  T value_ = Empty();
};

}  // namespace qm
