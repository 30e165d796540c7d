/*
 * Gives each lowering error alternative its message text. Most messages are fixed strings.
 * Alternatives with fields format them with fmt, writing value ids through dbg. Layout and Storage
 * put a fixed prefix before the display form of the error they wrap.
 */
#include "quelm/low/error.h"

#include <fmt/format.h>

namespace quelm::low::low_lowering_error {

std::string EmptyTileGroup::message() const { return "low-level lowering requires a nonzero tile count"; }

std::string TileCountMismatch::message() const {
  // The count from the value's layout comes first, then the schedule capacity.
  return fmt::format("value {} declares {} tiles, but the schedule capacity is {}", dbg(value), declared, scheduled);
}

std::string UnknownValue::message() const { return fmt::format("value {} does not exist", dbg(value)); }

std::string ResultArity::message() const { return "operation must have exactly one result"; }

std::string MissingOperatorPlan::message() const {
  return "operator operation is missing its selected whole-device plan";
}

std::string InvalidOperatorPlan::message() const {
  return "operator plan is incompatible with its values or block dimensions";
}

std::string MissingConversionPlan::message() const { return "conversion operation is missing its selected plan"; }

std::string InvalidConversionPlan::message() const {
  return "conversion plan is incompatible with its input or output";
}

std::string InvalidRepeat::message() const {
  return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
}

std::string RepeatRequiresInPlace::message() const {
  return fmt::format("repeat carried value {} cannot alias its body argument", index);
}

std::string InvalidIteratedBlocks::message() const {
  return fmt::format("repeat iterated input {} cannot be represented as equal contiguous blocks", index);
}

std::string IdOverflow::message() const { return "too many logical shards or exchange phases"; }

// The rest of the text comes from display for the wrapped layout error.
std::string Layout::message() const { return "invalid tensor layout: " + display(error); }

std::string Storage::message() const { return "invalid tensor storage view: " + display(error); }

}  // namespace quelm::low::low_lowering_error
