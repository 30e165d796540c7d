#include "quelm/mid/parallel_reduction.h"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <optional>
#include <span>
#include <utility>

#include "quelm/mid/retention.h"
#include "quelm/mid_types/layout.h"
#include "quelm/support/arith.h"
#include "quelm/support/log.h"
#include "quelm/support/parallel.h"
#include "quelm/support/tile_memory.h"

namespace quelm::mid {

namespace {

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return saturating_mul(a, b); }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }

void pad_to_16(Layout& layout, std::uint16_t from_end) {
  if (AxisTiling* tiling = tiling_from_end(layout, from_end)) {
    tiling->block_size = 16;
    tiling->padding_multiple = 16;
    tiling->padding = Padding::Zero;
  }
}

std::uint32_t round_up_even(std::uint32_t x) { return static_cast<std::uint32_t>(2 * div_ceil<std::uint64_t>(x, 2)); }

void make_rows_even(Layout& layout) {
  if (AxisTiling* tiling = tiling_from_end(layout, 2)) {
    tiling->block_size = round_up_even(tiling->block_size);
    tiling->padding_multiple = round_up_even(tiling->padding_multiple);
    tiling->padding = Padding::Zero;
  }
}

operator_dispatch::BlockedGemm& blocked_gemm(OperatorCandidate& candidate) {
  return std::get<operator_dispatch::BlockedGemm>(candidate.dispatch);
}

gemm_distribution::ParallelReduction& reduction_of(OperatorCandidate& candidate) {
  return std::get<gemm_distribution::ParallelReduction>(blocked_gemm(candidate).distribution);
}

// The extents one call works with, in the orientation's terms.
struct Problem {
  std::uint64_t k_blocks = 0;       // Kb
  std::uint64_t rows = 0;           // of the orientation's problem
  std::uint64_t column_blocks = 0;  // Cb
  std::uint64_t batch = 1;
  std::uint64_t m = 0;  // rows of input 0, for the even-row variants
  std::uint16_t tiles = 0;
  std::uint64_t left_bytes = 0;    // per element of the split operand
  std::uint64_t right_bytes = 0;   // per element of the loaded operand
  std::uint64_t output_bytes = 0;  // per element of the result
};

// Whether the base is an output-stationary F16 GEMM with 64-column blocks whose output columns are
// spread over all its tiles and whose weights are read in place from standard memory.
std::optional<Problem> applicable_problem(const OperatorCandidate& base, std::span<const TensorType> inputs,
                                          GemmOrientation orientation) {
  const auto* dispatch = std::get_if<operator_dispatch::BlockedGemm>(&base.dispatch);
  if (!dispatch || !std::holds_alternative<gemm_distribution::OutputStationary>(dispatch->distribution) ||
      dispatch->output_column_block != 64) {
    return std::nullopt;
  }
  const auto* op = std::get_if<mid_operator::Gemm>(&base.operator_);
  if (!op || !std::holds_alternative<precision::F16>(op->multiply)) return std::nullopt;
  if (inputs.size() != 2 || inputs[0].shape.size() < 2 || inputs[1].shape.size() < 2) return std::nullopt;
  const graph::TensorShape& left = inputs[0].shape;
  const graph::TensorShape& right = inputs[1].shape;
  const bool normal = orientation == GemmOrientation::Normal;

  Problem problem;
  problem.k_blocks = div_ceil<std::uint64_t>(left.back(), 16);
  problem.rows = normal ? left[left.size() - 2] : right.back();
  problem.column_blocks = div_ceil<std::uint64_t>(normal ? right.back() : left[left.size() - 2], 16);
  if (problem.k_blocks > 0xFFFF || problem.column_blocks > 0xFFFF) return std::nullopt;

  const Layout& output = base.output.format.layout;
  const AxisTiling* columns = tiling_from_end(output, 1);
  problem.tiles = output.tiling.tile_count;
  if (!columns || columns->partitions != problem.tiles) return std::nullopt;
  if (base.inputs.size() < 2 || base.inputs[1].format.layout.memory_class != MemoryClass::Ipu21Standard ||
      base.inputs[1].local_staging != LocalOperandStaging::Direct) {
    return std::nullopt;
  }

  for (std::size_t axis = 0; axis + 2 < left.size(); ++axis) problem.batch = sat_mul(problem.batch, left[axis]);
  problem.m = left[left.size() - 2];
  const std::size_t o = normal ? 0 : 1;
  problem.left_bytes = element_bytes(base.inputs[o].format.precision);
  problem.right_bytes = element_bytes(base.inputs[1 - o].format.precision);
  problem.output_bytes = element_bytes(base.output.format.precision);
  return problem;
}

// Every grid that uses at least half of the tiles, leaves no inner partition empty and passes the
// memory bounds, with only the largest row count that fits per (inner, column) pair.
std::vector<ReductionGridProxy> enumerate_grids(const Problem& problem) {
  std::vector<ReductionGridProxy> grids;
  const std::uint32_t t = problem.tiles;
  const auto max_inner = static_cast<std::uint32_t>(std::min<std::uint64_t>(t, problem.k_blocks));
  const std::uint32_t half = t - t / 2;
  const auto rows16 = static_cast<std::uint32_t>(std::min<std::uint64_t>(problem.rows, 0xFFFF));
  if (max_inner < 2) return grids;
  const std::uint64_t kb = problem.k_blocks;
  for (std::uint32_t p = 2; p <= max_inner; ++p) {
    const std::uint32_t per_inner = t / p;
    const auto max_columns = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_inner, problem.column_blocks));
    const std::uint64_t kbp = div_ceil<std::uint64_t>(kb, p);
    if (kbp * (p - 1) >= kb) continue;
    for (std::uint32_t c = 1; c <= max_columns; ++c) {
      const std::uint32_t r = std::min(rows16, per_inner / c);
      const std::uint32_t used = r * c * p;
      if (used < half) continue;
      const std::uint64_t cbp = div_ceil<std::uint64_t>(problem.column_blocks, c);
      const std::uint64_t rpp = div_ceil<std::uint64_t>(problem.rows, r);
      const std::uint64_t batch_rows = sat_mul(problem.batch, rpp);
      const std::uint64_t compute = sat_mul(cbp * kbp, sat_add(sat_mul(4, batch_rows), 160));
      const std::uint64_t exchange = sat_add(sat_mul(cbp * (p - 1), rpp), sat_mul(cbp + rpp, kbp));
      const std::uint64_t a = sat_mul(sat_mul(16, sat_mul(batch_rows, kbp)), problem.left_bytes);
      const std::uint64_t b = 256 * cbp * kbp * problem.right_bytes;
      const std::uint64_t out = sat_mul(sat_mul(16, sat_mul(batch_rows, cbp)), problem.output_bytes);
      if (sat_add(b, out) > IPU21_INTERLEAVED_BYTES) continue;
      const std::uint64_t memory = std::max(sat_add(sat_add(a, b), out), sat_mul(4, out));
      if (memory > IPU21_TILE_MEMORY_BYTES) continue;
      grids.push_back(ReductionGridProxy{compute, exchange, memory, t - used, static_cast<std::uint16_t>(r),
                                         static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(p)});
    }
  }
  return grids;
}

bool proxy_dominates(const ReductionGridProxy& a, const ReductionGridProxy& b) {
  return a.compute <= b.compute && a.exchange <= b.exchange && a.memory <= b.memory && a.idle_tiles <= b.idle_tiles &&
         (a.compute < b.compute || a.exchange < b.exchange || a.memory < b.memory || a.idle_tiles < b.idle_tiles);
}

// The proxy frontier of each inner partition count, sorted. Grids arrive grouped by inner
// partitions, and only grids of one count compete.
std::vector<ReductionGridProxy> proxy_frontier(const std::vector<ReductionGridProxy>& grids) {
  std::vector<ReductionGridProxy> frontier;
  std::size_t group_start = 0;
  for (const ReductionGridProxy& grid : grids) {
    if (group_start < frontier.size() && frontier[group_start].inner_partitions != grid.inner_partitions) {
      group_start = frontier.size();
    }
    const auto group = frontier.begin() + static_cast<std::ptrdiff_t>(group_start);
    if (std::any_of(group, frontier.end(), [&](const ReductionGridProxy& m) { return proxy_dominates(m, grid); })) {
      continue;
    }
    frontier.erase(
        std::remove_if(group, frontier.end(), [&](const ReductionGridProxy& m) { return proxy_dominates(grid, m); }),
        frontier.end());
    frontier.push_back(grid);
  }
  std::ranges::sort(frontier);
  return frontier;
}

struct GridShape {
  std::uint16_t r, c, p;
  std::uint16_t inner_block;  // Kt
  std::uint32_t columns;      // Ncol
  std::uint16_t tiles;
};

// The base turned into the reduction grid's candidate with weights in memory class `weights`.
OperatorCandidate grid_candidate(const OperatorCandidate& base, const GridShape& g, GemmOrientation orientation,
                                 MemoryClass weights) {
  OperatorCandidate candidate = base;
  if (orientation == GemmOrientation::Normal) {
    candidate.inputs[0].format.layout = Layout::amp_left_parallel_grid(g.inner_block, g.tiles, g.r, g.c, g.p);
    Layout right = Layout::block_major_matrix_storage(g.inner_block, g.columns, g.c, g.p, 1, weights);
    pad_to_16(right, 1);
    candidate.inputs[1].format.layout = std::move(right);
  } else {
    const OperandRequirement& base_left = base.inputs[0];
    const OperandRequirement& base_right = base.inputs[1];
    Layout left = Layout::transposed_block_major_matrix_storage(g.inner_block, g.columns, g.c, g.p, g.r, weights);
    pad_to_16(left, 2);
    candidate.inputs = {
        OperandRequirement{TensorFormat{base_left.format.precision, std::move(left)}, base_left.alignment,
                           base_left.access_tail_bytes, base_left.local_staging, OperandMaterialization::Complete},
        OperandRequirement{TensorFormat{base_right.format.precision, Layout::amp_transposed_left_parallel_grid(
                                                                         g.inner_block, g.tiles, g.r, g.c, g.p)},
                           base_right.alignment, base_right.access_tail_bytes, base_right.local_staging,
                           OperandMaterialization::DispatchSlices}};
    candidate.memory_relations = {
        memory_relation::DistinctElements{{memory_endpoint::Output{}, memory_endpoint::Input{1}}}};
  }

  operator_dispatch::BlockedGemm& dispatch = blocked_gemm(candidate);
  for (TileKernelSpec* kernel : {&dispatch.initialize, &dispatch.accumulate}) {
    if (auto* gemm = std::get_if<tile_kernel_spec::Gemm>(kernel)) {
      gemm->weights = weights == MemoryClass::Ipu21Interleaved ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard;
      gemm->inner_block = g.inner_block;
      gemm->output_columns = g.columns;
    }
  }
  dispatch.inner_block = g.inner_block;
  dispatch.output_column_block = g.columns;
  dispatch.orientation = orientation;
  dispatch.distribution = gemm_distribution::ParallelReduction{g.r, g.c, g.p, 1, 1, ReductionStaging::Complete};
  return candidate;
}

// The grid candidate with its result on an R' x C' grid.
OperatorCandidate with_result_grid(const OperatorCandidate& grid, GemmOrientation orientation,
                                   std::uint16_t result_rows, std::uint16_t result_columns, std::uint32_t column_block,
                                   bool rows_fastest) {
  OperatorCandidate candidate = grid;
  gemm_distribution::ParallelReduction& reduction = reduction_of(candidate);
  reduction.result_row_partitions = result_rows;
  reduction.result_column_partitions = result_columns;
  const std::uint16_t rows = saturating_mul<std::uint16_t>(reduction.row_partitions, result_rows);
  const std::uint16_t columns = saturating_mul<std::uint16_t>(reduction.column_partitions, result_columns);
  const std::uint16_t tiles = saturating_mul<std::uint16_t>(rows, columns);
  Layout& output = candidate.output.format.layout;
  if (orientation == GemmOrientation::Normal) {
    output = Layout::amp_output_grid(column_block, tiles, rows, columns, rows_fastest);
    output.order = element_order::Amp{AmpMatrixRole::Left};
    pad_to_16(output, 1);
  } else {
    output = Layout::amp_transposed_left_result_grid(column_block, tiles, rows, columns, rows_fastest);
    pad_to_16(output, 2);
  }
  return candidate;
}

constexpr std::array kNormalStagings{LocalOperandStaging::Direct};
constexpr std::array kSwappedStagings{LocalOperandStaging::Direct, LocalOperandStaging::MatchRemote};

// The variants of one frontier grid, costed by `cost` and appended to `costed` in generation order:
// per weight class, each result grid (and its rows-fastest form), each with its even-row form where
// the rows allow it, each in every staging of the loaded operand and of the reduction.
template <class Cost>
void grid_variants(const OperatorCandidate& base, const Problem& problem, const ReductionGridProxy& proxy,
                   GemmOrientation orientation, bool allow_result_partitions, Cost&& cost,
                   std::vector<CostedOperatorCandidate>& costed) {
  const bool normal = orientation == GemmOrientation::Normal;
  const std::size_t loaded = normal ? 1 : 0;
  const std::uint16_t r = proxy.row_partitions;
  const std::uint16_t c = proxy.column_partitions;
  const std::uint16_t p = proxy.inner_partitions;
  const std::uint64_t kbp = div_ceil<std::uint64_t>(problem.k_blocks, p);
  if (kbp > 0xFFF) return;
  const std::uint64_t cbp = div_ceil<std::uint64_t>(problem.column_blocks, c);
  const GridShape shape{r,
                        c,
                        p,
                        static_cast<std::uint16_t>(16 * kbp),
                        static_cast<std::uint32_t>(16 * cbp),
                        saturating_mul<std::uint16_t>(saturating_mul<std::uint16_t>(r, c), p)};

  const std::span<const LocalOperandStaging> stagings = normal ? std::span<const LocalOperandStaging>(kNormalStagings)
                                                               : std::span<const LocalOperandStaging>(kSwappedStagings);
  // Every variant is kept until the retention, so each is a copy of its layout, except the last
  // one, which takes the layout itself.
  const auto emit = [&](OperatorCandidate&& candidate) {
    for (std::size_t s = 0; s < stagings.size(); ++s) {
      OperatorCandidate staged = s + 1 < stagings.size() ? OperatorCandidate(candidate) : std::move(candidate);
      staged.inputs[loaded].local_staging = stagings[s];
      costed.push_back(cost(OperatorCandidate(staged)));
      reduction_of(staged).reduction_staging = ReductionStaging::Streamed;
      costed.push_back(cost(std::move(staged)));
    }
  };

  // Result repartitioning spreads the reduced result over p row (or column) parts when the
  // rows (or column blocks) allow it.
  boost::container::small_vector<std::pair<std::uint16_t, std::uint16_t>, 2> result_grids{{1, 1}};
  if (allow_result_partitions) {
    if (p <= std::min<std::uint64_t>(problem.rows / r, 0xFFFF)) {
      result_grids.emplace_back(p, 1);
    } else if (p <= problem.column_blocks / c) {
      result_grids.emplace_back(1, p);
    }
  }
  // Two weight classes, each result grid plus one rows-fastest form, the even-row forms, every
  // staging and both reduction stagings: reserved at once, the list is not moved as it grows.
  costed.reserve(2 * (result_grids.size() + 1) * (normal ? 2 : 1) * stagings.size() * 2);

  const auto emit_layout = [&](OperatorCandidate&& layout) {
    // An odd number of rows can be padded to whole row pairs when the result rows are cut finely
    // enough.
    std::optional<OperatorCandidate> even_rows;
    if (normal && problem.m % 2 == 1) {
      const AxisTiling* output_rows = tiling_from_end(layout.output.format.layout, 2);
      const std::uint64_t row_parts = output_rows ? output_rows->partitions : r;
      if (row_parts <= problem.m / 2 + 1) {
        even_rows = layout;
        make_rows_even(even_rows->inputs[0].format.layout);
        make_rows_even(even_rows->output.format.layout);
      }
    }
    emit(std::move(layout));
    if (even_rows) emit(std::move(*even_rows));
  };

  for (MemoryClass weights : {MemoryClass::Ipu21Standard, MemoryClass::Ipu21Interleaved}) {
    const OperatorCandidate grid = grid_candidate(base, shape, orientation, weights);
    for (const auto& [rr, rc] : result_grids) {
      const std::uint16_t result_rows = saturating_mul<std::uint16_t>(r, rr);
      const std::uint16_t result_columns = saturating_mul<std::uint16_t>(c, rc);
      const std::uint32_t column_block = rc >= 2 ? 16 : shape.columns;
      emit_layout(with_result_grid(grid, orientation, rr, rc, column_block, false));
      if (rr == 1 && rc == 1 && result_rows != 1 && result_columns != 1) {
        emit_layout(with_result_grid(grid, orientation, rr, rc, shape.columns, true));
      }
    }
  }
}

}  // namespace

std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(
    const OperatorCandidate& base, std::span<const TensorType> inputs, const graph::TensorShape& output_shape,
    const PipelineConfig& config, const cost::CostModel& cost_model, GemmOrientation orientation,
    bool allow_result_partitions) {
  const std::optional<Problem> problem = applicable_problem(base, inputs, orientation);
  if (!problem) return {};

  const std::vector<ReductionGridProxy> grids = enumerate_grids(*problem);
  const std::vector<ReductionGridProxy> frontier = proxy_frontier(grids);

  // Each frontier grid's variants are generated and costed by one job, and collected in frontier
  // order: the order the retention sees is the grid-by-grid generation order.
  std::vector<std::vector<CostedOperatorCandidate>> per_grid = parallel_map_index(frontier.size(), [&](std::size_t f) {
    std::vector<CostedOperatorCandidate> costed;
    grid_variants(
        base, *problem, frontier[f], orientation, allow_result_partitions,
        [&](OperatorCandidate candidate) {
          return costed_operator_candidate(std::move(candidate), inputs, output_shape, cost_model);
        },
        costed);
    return costed;
  });
  std::size_t generated_variants = 0;
  for (const std::vector<CostedOperatorCandidate>& grid : per_grid) generated_variants += grid.size();

  std::vector<OperatorCandidate> retained =
      retain_costed_operator_candidate_segments(std::move(per_grid), std::max<std::uint64_t>(config.search_width, 1));
  log::event(log::kMid, log::Level::Debug, "retained parallel GEMM candidates", log::field("orientation", orientation),
             log::field("generated_grids", grids.size()), log::field("proxy_frontier_grids", frontier.size()),
             log::field("generated_variants", generated_variants), log::field("retained_variants", retained.size()));
  return retained;
}

}  // namespace quelm::mid
