// Where a tensor coordinate lives inside a shard's contiguous storage, for every element order,
// and back.
//
// The storage extents (dims) are the stored lengths of the shard per axis, outermost first; only
// the precision and the layout's element order of the tensor type are read. Matrix steps are
// computed in 32 bits and batch steps in 64 bits; a step that does not fit is an Overflow.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/precision.h"
#include "quelm/storage/error.h"

namespace quelm::storage {

// A row and a column of a matrix.
using MatrixCoordinates = std::pair<std::uint32_t, std::uint32_t>;

// The element index of (row, column) in a rows x columns matrix stored for the AMP role.
[[nodiscard]] std::expected<std::uint32_t, StorageError> amp_matrix_index(mid::AmpMatrixRole role,
                                                                          const mid::Precision& precision,
                                                                          std::uint32_t rows, std::uint32_t columns,
                                                                          std::uint32_t row, std::uint32_t column);

// The (row, column) stored at `index`; only meaningful for indices amp_matrix_index produces.
[[nodiscard]] std::expected<MatrixCoordinates, StorageError> amp_matrix_coordinates(mid::AmpMatrixRole role,
                                                                                    const mid::Precision& precision,
                                                                                    std::uint32_t rows,
                                                                                    std::uint32_t columns,
                                                                                    std::uint32_t index);

[[nodiscard]] std::expected<std::uint32_t, StorageError> block_major_matrix_index(
    const mid::BlockMajorOrder& order, const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t row, std::uint32_t column);

[[nodiscard]] std::expected<MatrixCoordinates, StorageError> block_major_matrix_coordinates(
    const mid::BlockMajorOrder& order, const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t index);

// The element index of `coordinates` (one per storage extent) in a storage block of `dims`.
[[nodiscard]] std::expected<std::uint64_t, StorageError> physical_index(const mid::TensorType& type,
                                                                        std::span<const std::uint32_t> dims,
                                                                        std::span<const std::uint32_t> coordinates);

// The coordinates of the element stored at `index`: the inverse of physical_index for indices
// below the element count.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const mid::TensorType& type, std::span<const std::uint32_t> dims, std::uint64_t index);

}  // namespace quelm::storage
