// Why a storage mapping or a view's byte spans cannot be computed.
#pragma once

#include <string>
#include <variant>

#include "quelm/mid_types/layout.h"
#include "quelm/support/debug.h"

namespace quelm::storage {

namespace storage_error {

struct WrongShard {
  std::string message() const;
  friend bool operator==(const WrongShard&, const WrongShard&) = default;
};
QUELM_RECORD(WrongShard, ())

// Also a coordinate outside its extent, and most AMP matrix faults.
struct InvalidView {
  std::string message() const;
  friend bool operator==(const InvalidView&, const InvalidView&) = default;
};
QUELM_RECORD(InvalidView, ())

struct MatrixRank {
  std::string message() const;
  friend bool operator==(const MatrixRank&, const MatrixRank&) = default;
};
QUELM_RECORD(MatrixRank, ())

// The transposed roles report the role whose block shape they reuse (Left or Output).
struct AmpBlock {
  mid::AmpMatrixRole role = mid::AmpMatrixRole::Left;
  std::string message() const;
  friend bool operator==(const AmpBlock&, const AmpBlock&) = default;
};
QUELM_RECORD(AmpBlock, (role))

// Always carries the Matrix form of the order, also for a transposed order.
struct BlockMajorBlock {
  mid::BlockMajorOrder order;
  std::string message() const;
  friend bool operator==(const BlockMajorBlock&, const BlockMajorBlock&) = default;
};
QUELM_RECORD(BlockMajorBlock, (order))

struct Overflow {
  std::string message() const;
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
QUELM_RECORD(Overflow, ())

}  // namespace storage_error

using StorageError = std::variant<storage_error::WrongShard, storage_error::InvalidView, storage_error::MatrixRank,
                                  storage_error::AmpBlock, storage_error::BlockMajorBlock, storage_error::Overflow>;

}  // namespace quelm::storage
