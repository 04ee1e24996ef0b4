#pragma once
// A Result as the std::expected it is: two Results compare (and print) through this,
// since comparing them as Results sends std::expected's value comparison after itself.
#include <expected>

#include "util/result.hpp"

namespace tovimar {

template <class T>
const std::expected<T, Error>& plain(const Result<T>& r) {
  return r;
}

}  // namespace tovimar
