/*
 * Checks the text forms of LowLoweringError. display gives the user-facing message of each
 * alternative, including the wrapped layout and storage errors. debug gives a structural form that
 * names the alternative and its fields.
 */
#include "quelm/low/error.h"

#include <gtest/gtest.h>

#include <string>

namespace quelm::low {
namespace {

namespace e = low_lowering_error;

// Covers every alternative listed here, each with its exact display text. Fields such as the value
// id and tile counts are spliced into the message.
TEST(LowLoweringErrorTest, EveryAlternativeHasItsFixedMessage) {
  const struct {
    LowLoweringError error;
    std::string message;
  } cases[] = {
      {e::EmptyTileGroup{}, "low-level lowering requires a nonzero tile count"},
      {e::TileCountMismatch{mid::MidValueId{3}, 4, 2},
       "value MidValueId(3) declares 4 tiles, but the schedule capacity is 2"},
      {e::UnknownValue{mid::MidValueId{7}}, "value MidValueId(7) does not exist"},
      {e::ResultArity{}, "operation must have exactly one result"},
      {e::MissingOperatorPlan{}, "operator operation is missing its selected whole-device plan"},
      {e::InvalidOperatorPlan{}, "operator plan is incompatible with its values or block dimensions"},
      {e::MissingConversionPlan{}, "conversion operation is missing its selected plan"},
      {e::InvalidConversionPlan{}, "conversion plan is incompatible with its input or output"},
      {e::InvalidRepeat{}, "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
      {e::RepeatRequiresInPlace{2}, "repeat carried value 2 cannot alias its body argument"},
      {e::InvalidIteratedBlocks{5}, "repeat iterated input 5 cannot be represented as equal contiguous blocks"},
      {e::IdOverflow{}, "too many logical shards or exchange phases"},
      // The wrapping alternatives put their prefix directly before the inner message.
      {e::Layout{mid::layout_error::EmptyTileGroup{}}, "invalid tensor layout: layout has an empty tile group"},
      {e::Storage{storage::storage_error::Overflow{}}, "invalid tensor storage view: tensor storage size overflowed"},
  };
  // The debug form is streamed only when a comparison fails, so a failing row names the
  // alternative that produced the wrong text.
  for (const auto& c : cases) EXPECT_EQ(display(c.error), c.message) << debug(c.error);
}

// Alternatives with several fields print their field names in braces, one-field alternatives print
// the field in parentheses, and field-less ones print the bare name. Wrapped errors nest the inner
// error's debug form.
TEST(LowLoweringErrorTest, DebugFormNamesTheAlternativeAndItsFields) {
  EXPECT_EQ(debug(LowLoweringError(e::TileCountMismatch{mid::MidValueId{3}, 4, 2})),
            "TileCountMismatch { value: MidValueId(3), declared: 4, scheduled: 2 }");
  EXPECT_EQ(debug(LowLoweringError(e::UnknownValue{mid::MidValueId{1}})), "UnknownValue(MidValueId(1))");
  EXPECT_EQ(debug(LowLoweringError(e::IdOverflow{})), "IdOverflow");
  EXPECT_EQ(debug(LowLoweringError(e::Layout{mid::layout_error::DuplicateAxis{1}})), "Layout(DuplicateAxis(1))");
}

}  // namespace
}  // namespace quelm::low
