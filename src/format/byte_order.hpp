#pragma once

// Loads and stores of unsigned integers in a given byte order, at any
// alignment: capture headers are stored in the writing host's order,
// network headers in big-endian order.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qps {

template <std::unsigned_integral T>
constexpr T byte_swap(T value) {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(value);
  } else {
    static_assert(sizeof(T) == 8);
    return __builtin_bswap64(value);
  }
}

// The value stored at `at` in `order`.
template <std::unsigned_integral T>
T load(const std::byte* at, std::endian order) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return order == std::endian::native ? value : byte_swap(value);
}

template <std::unsigned_integral T>
T load_be(const std::byte* at) {
  return load<T>(at, std::endian::big);
}

template <std::unsigned_integral T>
T load_le(const std::byte* at) {
  return load<T>(at, std::endian::little);
}

// Stores `value` at `at` in `order`.
template <std::unsigned_integral T>
void store(std::byte* at, T value, std::endian order) {
  if (order != std::endian::native) value = byte_swap(value);
  std::memcpy(at, &value, sizeof value);
}

template <std::unsigned_integral T>
void store_be(std::byte* at, T value) {
  store(at, value, std::endian::big);
}

template <std::unsigned_integral T>
void store_le(std::byte* at, T value) {
  store(at, value, std::endian::little);
}

}  // namespace qps
