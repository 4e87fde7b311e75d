// An allocator for containers that hold key material: memory is overwritten
// with OPENSSL_cleanse (which the compiler may not optimise away) before it
// is given back, so a vector's old buffer is wiped when the vector grows and
// its last one when the vector is destroyed. Stateless; any two compare equal.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>

namespace zerith {

template <typename T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() noexcept = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* memory, std::size_t count) noexcept {
    OPENSSL_cleanse(memory, count * sizeof(T));
    std::allocator<T>().deallocate(memory, count);
  }
};

template <typename T, typename U>
bool operator==(const CleansingAllocator<T>&, const CleansingAllocator<U>&) noexcept {
  return true;
}
template <typename T, typename U>
bool operator!=(const CleansingAllocator<T>&, const CleansingAllocator<U>&) noexcept {
  return false;
}

}  // namespace zerith
