/*
 * Builds the layouts and tensor types that checks and tests use as fixed inputs; each helper only
 * assembles its result from its arguments.
 */
#include "quelm/mid/check_support.h"

#include <optional>
#include <utility>

namespace quelm::mid::checks {

Layout row_major(std::uint16_t tiles, MemoryClass memory_class) {
  // Uses one replica, so each tile holds its own slice of rows.
  return Layout{element_order::RowMajor{},
                TensorTiling{tiles, 1, {AxisTiling{tensor_axis::FromEnd{2}, tiles, 1, 1, Padding::Reject, std::nullopt}}},
                memory_class};
}

Layout replicated(std::uint16_t tiles, MemoryClass memory_class) {
  return Layout{element_order::RowMajor{}, TensorTiling{tiles, tiles, {}}, memory_class};
}

TensorType tensor(graph::TensorShape shape, Precision precision, Layout layout) {
  return TensorType{std::move(shape), TensorFormat{std::move(precision), std::move(layout)}};
}

}  // namespace quelm::mid::checks
