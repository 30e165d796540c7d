/*
 * Implements the pipeline configuration's checks and the choice of active tile counts.
 * with_active_tile_counts swaps in one count's catalogue, and validate checks candidates and
 * explicit input formats against tile_count. Counts come either from powers of two below the tile
 * count, or from shape extents that do not divide it. ShapeAwareCounts gathers the latter across
 * shapes until finish sorts and deduplicates them.
 */
#include "quelm/mid_types/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "quelm/mid_types/catalogue.h"
#include "quelm/mid_types/first_occurrences.h"
#include "quelm/support/tile_memory.h"

namespace quelm::mid {

namespace pipeline_config_error {

std::string InvalidDispatchSliceMode::message() const {
  return fmt::format("dispatch_slice_mode {} is not one of 0, 1 and 2", mode);
}

std::string CandidateBeyondTiles::message() const {
  return fmt::format("operator candidate {} is laid out on {} tiles, more than the {} of the configuration", candidate,
                     tiles, tile_count);
}

std::string InputFormatBeyondTiles::message() const {
  return fmt::format("the format of input {} is laid out on {} tiles, more than the {} of the configuration",
                     value.value, tiles, tile_count);
}

}  // namespace pipeline_config_error

PipelineConfig PipelineConfig::with_active_tile_counts(std::uint16_t count) && {
  // Counts outside 1..tile_count give an empty catalogue, not one laid out on tiles the
  // configuration lacks, which validate would refuse.
  if (count >= 1 && count <= tile_count) {
    operator_candidates = operator_candidates_for_tile_count(count);
  } else {
    operator_candidates.clear();
  }
  shape_aware_candidates = false;
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_active_tile_counts(std::uint16_t count) const& {
  // PipelineConfig(*this) is a prvalue, so the copy binds to the && overload and the original
  // stays unchanged.
  return PipelineConfig(*this).with_active_tile_counts(count);
}

std::expected<void, PipelineConfigError> PipelineConfig::validate() const {
  if (dispatch_slice_mode > 2) {
    return std::unexpected(pipeline_config_error::InvalidDispatchSliceMode{dispatch_slice_mode});
  }
  const auto beyond = [&](const TensorFormat& format) { return format.layout.tiling.tile_count > tile_count; };
  for (std::size_t index = 0; index < operator_candidates.size(); ++index) {
    const OperatorCandidate& candidate = operator_candidates[index];
    // The first input beyond tile_count is reported when there is one; only if no input is beyond
    // is the output tested, so inputs take precedence.
    const auto operand = std::ranges::find_if(candidate.inputs, beyond, &OperandRequirement::format);
    const OperandRequirement& wide = operand != candidate.inputs.end() ? *operand : candidate.output;
    if (beyond(wide.format)) {
      return std::unexpected(
          pipeline_config_error::CandidateBeyondTiles{index, wide.format.layout.tiling.tile_count, tile_count});
    }
  }
  // std::map iterates in ValueId order, so the lowest offending value is the one reported.
  for (const auto& [value, format] : input_formats) {
    if (beyond(format)) {
      return std::unexpected(
          pipeline_config_error::InputFormatBeyondTiles{value, format.layout.tiling.tile_count, tile_count});
    }
  }
  return {};
}

std::uint64_t PipelineConfig::tile_memory_budget() const {
  return std::min<std::uint64_t>(tile_memory_limit_bytes, IPU21_TILE_MEMORY_BYTES);
}

std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t tile_count) {
  if (tile_count == 0) return {0};
  std::vector<std::uint16_t> counts{tile_count};
  // The loop finds the largest power of two not above tile_count; power is 32 bits, so doubling
  // cannot wrap. For 12 the result is 12, 8, 4, 2, 1; for 8 the repeated 8 is skipped, giving 8,
  // 4, 2, 1.
  std::uint32_t power = 1;
  while (power * 2 <= 0xFFFF && power * 2 <= tile_count) power *= 2;
  for (; power >= 1; power /= 2) {
    if (power != tile_count) counts.push_back(static_cast<std::uint16_t>(power));
  }
  return counts;
}

std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  FirstOccurrences<OperatorCandidate> kept;
  for (std::uint16_t count : candidate_active_tile_counts(tile_count)) {
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count)) kept.insert(std::move(candidate));
  }
  return std::move(kept).take();
}

namespace detail {

void ShapeAwareCounts::add(const graph::TensorShape& shape) {
  const std::uint32_t t = tile_count_;
  // half is ceil(t / 2), so a kept count uses at least half of the tiles.
  const std::uint32_t half = t - t / 2;
  for (std::uint32_t extent : shape) {
    if (extent < 2 || extent > 0xFFFF || extent > t) continue;
    // multiple is the largest multiple of extent not above t. For t = 12, extent 5 gives 10 and
    // extent 7 gives 7, both kept; extent 3 gives 12, dropped as not below t.
    const std::uint32_t multiple = t - t % extent;
    if (multiple >= half && multiple < t) counts_.push_back(static_cast<std::uint16_t>(multiple));
  }
}

std::vector<std::uint16_t> ShapeAwareCounts::finish() && {
  // Sorting descending puts equal counts side by side, which std::ranges::unique needs, as it
  // removes only adjacent repeats.
  std::ranges::sort(counts_, std::greater<>());
  const auto repeated = std::ranges::unique(counts_);
  counts_.erase(repeated.begin(), repeated.end());
  return std::move(counts_);
}

}  // namespace detail

std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count, const graph::TensorShape& shape) {
  detail::ShapeAwareCounts counts(tile_count);
  counts.add(shape);
  return std::move(counts).finish();
}

}  // namespace quelm::mid
