#pragma once

#include <cstring>
#include <type_traits>

#include "foundation/memory/allocator.h"

namespace tundra {

// How containers make and move their elements.
//
// A new element is made by its kind: with T(Allocator&) when T has that constructor (strings and
// records of containers are bound to the container's allocator), otherwise value-initialised (zero
// for numbers, pointers and plain records, or the record's own member defaults).
template <class T> T make_element(Allocator& a) {
  if constexpr (std::is_constructible_v<T, Allocator&>)
    return T(a);
  else
    return T();
}

// Exchanges two elements as raw bytes. Every element a container holds survives a raw byte move,
// so this never allocates and never fails, unlike an exchange through copies.
template <class T> void swap_bytes(T& a, T& b) {
  if (&a == &b)
    return;
  alignas(T) unsigned char scratch[sizeof(T)];
  memcpy(scratch, static_cast<const void*>(&a), sizeof(T));
  memcpy(static_cast<void*>(&a), static_cast<const void*>(&b), sizeof(T));
  memcpy(static_cast<void*>(&b), scratch, sizeof(T));
}

}  // namespace tundra
