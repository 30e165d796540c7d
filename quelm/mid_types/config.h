// The pipeline configuration that the plan search and tile-level lowering read, and the active tile
// counts for which operator candidates are built.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <ranges>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quelm/graph/ids.h"
#include "quelm/mid_types/layout.h"
#include "quelm/mid_types/operator.h"
#include "quelm/mid_types/precision.h"
#include "quelm/support/debug.h"

namespace quelm::mid {

namespace pipeline_config_error {

struct InvalidDispatchSliceMode {
  std::uint8_t mode = 0;
  std::string message() const;
  friend bool operator==(const InvalidDispatchSliceMode&, const InvalidDispatchSliceMode&) = default;
};
QUELM_TUPLE(InvalidDispatchSliceMode, (mode))

// An operator candidate (by its position in the catalogue) with an operand or output laid out on
// more tiles than the configuration has: a catalogue made for another tile count.
struct CandidateBeyondTiles {
  std::size_t candidate = 0;
  std::uint16_t tiles = 0;
  std::uint16_t tile_count = 0;
  std::string message() const;
  friend bool operator==(const CandidateBeyondTiles&, const CandidateBeyondTiles&) = default;
};
QUELM_RECORD(CandidateBeyondTiles, (candidate, tiles, tile_count))

// An explicit input format laid out on more tiles than the configuration has.
struct InputFormatBeyondTiles {
  graph::ValueId value;
  std::uint16_t tiles = 0;
  std::uint16_t tile_count = 0;
  std::string message() const;
  friend bool operator==(const InputFormatBeyondTiles&, const InputFormatBeyondTiles&) = default;
};
QUELM_RECORD(InputFormatBeyondTiles, (value, tiles, tile_count))

}  // namespace pipeline_config_error

// Why a configuration cannot be used.
using PipelineConfigError =
    std::variant<pipeline_config_error::InvalidDispatchSliceMode, pipeline_config_error::CandidateBeyondTiles,
                 pipeline_config_error::InputFormatBeyondTiles>;

// Filled field by field by the caller; the stages only read it.
struct PipelineConfig {
  // The catalogue the planner may choose from, in catalogue order.
  std::vector<OperatorCandidate> operator_candidates;
  // Graph inputs with an explicit format; these win over automatic_inputs.
  std::map<graph::ValueId, TensorFormat> input_formats;
  // Graph inputs of which only the precision is given; the planner chooses their layout.
  std::map<graph::ValueId, Precision> automatic_inputs;
  // Beam width (at least 1 is used); also bounds the parallel-reduction GEMM candidates kept.
  std::uint64_t search_width = 0;
  // Standard-class bytes kept back on every tile.
  std::uint64_t standard_reservation_bytes = 0;
  // Per-tile limit; never more than IPU21_TILE_MEMORY_BYTES is used.
  std::uint64_t tile_memory_limit_bytes = 0;
  // Tiles the program spans.
  std::uint16_t tile_count = 0;
  // Whether the plan search adds the candidates of counts that fit the graph's extents.
  bool shape_aware_candidates = false;
  bool profiling = false;
  bool checkpoints = false;
  // Which materialization forms of a plan the search keeps: 0 only the one with every input
  // requirement complete, 1 that one and the plan as generated, 2 only the plan as generated.
  // Flat layout-preserving plans are made unless it is 2.
  std::uint8_t dispatch_slice_mode = 1;

  // The configuration narrowed to the catalogue of one active tile count (empty unless
  // 1 <= count <= tile_count), without shape-aware candidates; tile_count is kept.
  PipelineConfig with_active_tile_counts(std::uint16_t count) &&;
  PipelineConfig with_active_tile_counts(std::uint16_t count) const&;

  // Refuses settings that no stage can honour: a dispatch_slice_mode above 2, and candidates or
  // explicit input formats laid out on more than tile_count tiles (the first such, in catalogue
  // and then value order). The plan search calls it before planning.
  [[nodiscard]] std::expected<void, PipelineConfigError> validate() const;

  // min(tile_memory_limit_bytes, IPU21_TILE_MEMORY_BYTES).
  std::uint64_t tile_memory_budget() const;

  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};
QUELM_RECORD(PipelineConfig,
             (operator_candidates, input_formats, automatic_inputs, search_width, standard_reservation_bytes,
              tile_memory_limit_bytes, tile_count, shape_aware_candidates, profiling, checkpoints, dispatch_slice_mode))

// The tile count itself, then every power of two below it, largest first; [0] for 0.
std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t tile_count);

// The catalogues of every candidate active tile count, in that order, duplicates removed.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

namespace detail {

// Collects the counts proposed by the extents of shapes, one shape at a time.
class ShapeAwareCounts {
 public:
  explicit ShapeAwareCounts(std::uint16_t tile_count) : tile_count_(tile_count) {}
  void add(const graph::TensorShape& shape);
  std::vector<std::uint16_t> finish() &&;

 private:
  std::uint16_t tile_count_;
  std::vector<std::uint16_t> counts_;
};

// Spelled as an alias so that the concept below reads (and formats) as one expression.
using ShapeReference = const graph::TensorShape&;

}  // namespace detail

// Further counts that some extent of the shapes divides, that use at least half of the tiles and
// are below tile_count; descending, each once. `shapes` is any range of TensorShape (for example
// the values of a graph's shape map).
template <class Shapes>
concept TensorShapeRange = std::ranges::input_range<Shapes> &&
    std::convertible_to<std::ranges::range_reference_t<Shapes>, detail::ShapeReference>;

template <TensorShapeRange Shapes>
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count, Shapes&& shapes) {
  detail::ShapeAwareCounts counts(tile_count);
  for (const graph::TensorShape& shape : shapes) counts.add(shape);
  return std::move(counts).finish();
}

// The counts proposed by a single shape.
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count, const graph::TensorShape& shape);

}  // namespace quelm::mid
