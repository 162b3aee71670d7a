#pragma once

// The fuzz targets' typed read: each reader gets its own copy of the one
// parsed value, since reading moves out of it.

#include "kelto_core/record.hpp"

namespace kelto::fuzzing {

template <class T>
bool read_as(const json::Value& value, T& out) {
  json::Value copy = value;
  return json::Codec<T>::read(copy, out).has_value();
}

}  // namespace kelto::fuzzing
