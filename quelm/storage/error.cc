/*
 * Gives each storage error its message text; the AmpBlock and BlockMajorBlock messages also print
 * their role or order.
 */
#include "quelm/storage/error.h"

#include <fmt/format.h>

namespace quelm::storage::storage_error {

std::string WrongShard::message() const { return "view does not refer to the supplied shard"; }

std::string InvalidView::message() const { return "view extents are not a valid subset of the shard"; }

std::string MatrixRank::message() const { return "matrix storage requires a tensor of rank at least two"; }

std::string AmpBlock::message() const {
  // The role is printed through dbg, so for a transposed role the text names the role whose block
  // shape it reuses.
  return fmt::format("AMP {} storage dimensions are incompatible with its block shape", dbg(role));
}

std::string BlockMajorBlock::message() const {
  return fmt::format("block-major {} storage dimensions are incompatible with its block shape", dbg(order));
}

std::string Overflow::message() const { return "tensor storage size overflowed"; }

}  // namespace quelm::storage::storage_error
