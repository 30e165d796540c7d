// Blocked attention: every result shard keeps its query and accumulates its output on its own
// tile, while the key and value pass through in 64-row blocks, one exchange phase per block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "quelm/low/state.h"
#include "quelm/support/arith.h"
#include "quelm/support/try.h"

namespace quelm::low {
namespace {

// Lowers one blocked attention operation into per-tile kernel runs and exchange phases. run checks
// the plan, then add_record gives each result shard an AttentionRecord of scratch and staging
// buffers on that shard's tile, and a deferred query is gathered and rearranged once by
// stage_queries. The key length is cut into 64-row blocks. When the key and value are deferred,
// prepare_panels gathers every block's panels in one phase up front and each block is then
// broadcast; otherwise each block's resident shards are read in place or received in one phase per
// block. For each block, append_runs adds every record's score, softmax, probability-value and
// merge kernels, with the first and last blocks flagged for the merge.
constexpr std::uint32_t kKeyBlockRows = 64;
// Width of one distributed panel: prepare_panels splits each padded dimension into panels this
// wide, e.g. a padded dimension of 48 gives 3 panels.
constexpr std::uint32_t kPanelColumns = 16;
// Columns of the softmax scratch: the probabilities of one key block and the running statistics.
constexpr std::uint32_t kSoftmaxColumns = 80;

// Wraps any error alternative as the unexpected LowLoweringError that every step here returns.
template <class E>
std::unexpected<LowLoweringError> fail(E error) {
  return std::unexpected<LowLoweringError>(std::move(error));
}

// Counts stored positions from the extent start to its physical end, not its logical_end, which
// bring_resident_block uses for valid key columns.
std::uint32_t physical_length(const ShardExtent& extent) { return extent.physical_end - extent.start; }

// What one result shard's kernels read and write on its tile.
struct AttentionRecord {
  // Only when the query is deferred: the row-major buffer it is gathered into.
  std::optional<LowShardId> gathered_query;
  // Batch index and first query row of the result shard, from the starts of its extents on axes 0
  // and 1; they select the key and value shards of each block and the query rows to gather.
  std::uint32_t batch = 0;
  std::uint32_t row_start = 0;
  // Query rows in this shard, between 1 and the plan's query_block_rows.
  std::uint32_t rows = 0;
  // query_width is the last axis of the query shard on this tile; value_width is the last axis of
  // the result tensor.
  std::uint32_t query_width = 0;
  std::uint32_t value_width = 0;
  // The query operand of the score kernel: the query's shard on this tile, or the Amp left-ordered
  // buffer when the query is deferred.
  LowShardId query;
  LowShardId result;
  // The scores scratch is reused: its first 64 columns hold one block's scores, then its first
  // padded-value-dimension columns hold the probability-times-value partial.
  LowShardId scores;
  LowShardId softmax;
  // Staging for one 64-row key block and value block, filled by exchange whenever the block's
  // shard is not on this tile or the key and value are deferred.
  LowShardId key_buffer;
  LowShardId value_buffer;
  // Tile of the result shard; every kernel of this record runs there.
  std::uint16_t tile = 0;
};

// What one record's runs read in one key block.
struct BlockOperands {
  // The resident shard when it already sits on the record's tile, else the record's own buffer
  // after an exchange.
  LowShardId key;
  LowShardId value;
  // Key positions that hold data in this block, passed to the softmax kernel; e.g. a key length of
  // 150 gives 22 in the third block.
  std::uint32_t valid_key_columns = 0;
};

// The key and value panels prepared for one key block of a deferred key and value.
struct PreparedBlock {
  // One entry per panel from prepare_distributed_attention_panels, each naming the tile, source
  // and destination of its rearrange.
  std::vector<PreparedDistributedPanel> key_panels;
  std::vector<PreparedDistributedPanel> value_panels;
  // Valid key rows of the block, later reported as every record's valid key columns.
  std::uint32_t rows = 0;
};

// Holds one operation's inputs and the records built for it; lower_blocked_attention uses each
// instance for a single run.
class AttentionLowering {
 public:
  // Stores references only, so the state, operation, dispatch, requirements and lists must outlive
  // the object.
  AttentionLowering(LoweringState& state, const mid::MidOperation& operation,
                    const mid::operator_dispatch::BlockedAttention& dispatch,
                    const mid::OperatorRequirements& requirements, std::span<TileWorkList> lists)
      : state_(state), operation_(operation), dispatch_(dispatch), requirements_(requirements), lists_(lists) {}

  std::expected<void, LowLoweringError> run() {
    if (operation_.inputs.size() != 3) return fail(low_lowering_error::InvalidOperatorPlan{});
    if (operation_.results.size() != 1) return fail(low_lowering_error::ResultArity{});
    // The query block only bounds the rows of a result shard, while the key block must equal the
    // 64-row constant that every buffer and view here is sized by.
    if (dispatch_.query_block_rows == 0 || dispatch_.key_block_rows != kKeyBlockRows) {
      return fail(low_lowering_error::InvalidOperatorPlan{});
    }
    query_ = operation_.inputs[0];
    key_ = operation_.inputs[1];
    value_ = operation_.inputs[2];
    result_ = operation_.results.front();
    QUELM_TRY(const std::span<const LowShardId> results, state_.shards_of(result_));
    QUELM_TRY(const std::span<const LowShardId> keys, state_.shards_of(key_));
    QUELM_TRY(const std::span<const LowShardId> values, state_.shards_of(value_));
    // Each key block is paired with the value block at the same batch and row start.
    if (keys.size() != values.size()) return fail(low_lowering_error::InvalidOperatorPlan{});
    // The key length and the blocks' batch and row starts are read from the first two axes.
    const auto too_flat = [&](LowShardId id) { return state_.shard(id).extents.size() < 2; };
    if (state_.shard(keys.front()).tensor_type.shape.size() < 2 || std::ranges::any_of(keys, too_flat) ||
        std::ranges::any_of(values, too_flat)) {
      return fail(low_lowering_error::InvalidOperatorPlan{});
    }
    // Kernels and exchange phases carry the same source and result but different work reasons.
    kernel_provenance_ = WorkProvenance{operation_.source, result_, work_reason::OperatorKernel{}};
    phase_provenance_ = WorkProvenance{operation_.source, result_, work_reason::OperatorInputs{}};

    // Copied before the loop, since each add_record call pushes new buffer shards into state_.
    const std::vector<LowShardId> result_ids(results.begin(), results.end());
    for (const LowShardId result : result_ids) QUELM_TRY_VOID(add_record(result));

    // Key length from axis 1 of the first key shard's tensor, e.g. 150 rows give div_ceil(150, 64)
    // = 3 blocks of 64, 64 and 22 rows.
    const std::uint32_t key_length = state_.shard(keys.front()).tensor_type.shape[1];
    if (key_length == 0) return fail(low_lowering_error::InvalidOperatorPlan{});
    const std::uint32_t blocks = div_ceil(key_length, kKeyBlockRows);

    // Queries are staged once, before any block, because every block's score kernel reads the
    // rearranged query.
    if (query_staged_) QUELM_TRY_VOID(stage_queries());
    std::vector<PreparedBlock> prepared;
    // Deferred key and value take the prepared path: all blocks' panels are gathered in one phase
    // here, and each block later costs one broadcast phase. add_record has already rejected a key
    // and value that differ in deferral.
    if (state_.has_deferred_value(key_)) {
      QUELM_TRY(prepared, prepare_panels(key_length, blocks));
    }
    // Each block's exchange phase is appended before its kernels, so the kernels follow the data
    // they read.
    for (std::uint32_t block = 0; block < blocks; ++block) {
      std::vector<BlockOperands> operands;
      if (prepared.empty()) {
        QUELM_TRY(operands, bring_resident_block(block));
      } else {
        QUELM_TRY(operands, broadcast_prepared_block(prepared[block]));
      }
      // operands is built in the same order as records_, so one index pairs each record with its
      // block.
      for (std::size_t index = 0; index < records_.size(); ++index) {
        // The merge starts its accumulation on block 0 and finishes it on the last block; a single
        // block sets both flags.
        QUELM_TRY_VOID(append_runs(records_[index], operands[index], block == 0, block + 1 == blocks));
      }
    }
    return {};
  }

 private:
  // Computed in 64 bits so block * 64 cannot overflow: a key length of 150 gives 64, 64 and 22
  // rows, and 0 for any block from 3 on.
  static std::uint32_t rows_of_block(std::uint32_t key_length, std::uint32_t block) {
    const std::uint64_t start = std::uint64_t{block} * kKeyBlockRows;
    return key_length > start ? static_cast<std::uint32_t>(std::min<std::uint64_t>(key_length - start, kKeyBlockRows))
                              : 0;
  }

  // Builds the record of one result shard and allocates its scratch and staging buffers on that
  // shard's tile.
  std::expected<void, LowLoweringError> add_record(LowShardId result) {
    const LowShard target = state_.shard(result);
    // The result shard must carry batch, row and width extents.
    if (target.extents.size() != 3 || target.tensor_type.shape.empty()) {
      return fail(low_lowering_error::InvalidOperatorPlan{});
    }
    const std::uint32_t rows = physical_length(target.extents[1]);
    // An empty shard, or one taller than the plan's query block, is rejected.
    if (rows < 1 || rows > dispatch_.query_block_rows) return fail(low_lowering_error::InvalidOperatorPlan{});
    const std::uint16_t tile = target.tile;

    // Called only for its check, so a query without shards fails before shard_for_tile is asked.
    QUELM_TRY_VOID(state_.shards_of(query_));
    // The query needs a shard on the result's own tile; its last axis gives the query width.
    const std::optional<LowShardId> query_shard = state_.shard_for_tile(query_, tile);
    if (!query_shard) return fail(low_lowering_error::UnknownValue{query_});
    const graph::TensorShape& query_shape = state_.shard(*query_shard).tensor_type.shape;
    if (query_shape.empty()) return fail(low_lowering_error::InvalidOperatorPlan{});

    AttentionRecord record{.gathered_query = std::nullopt,
                           .batch = target.extents[0].start,
                           .row_start = target.extents[1].start,
                           .rows = rows,
                           .query_width = query_shape.back(),
                           .value_width = target.tensor_type.shape.back(),
                           .query = *query_shard,
                           .result = result,
                           .scores = {},
                           .softmax = {},
                           .key_buffer = {},
                           .value_buffer = {},
                           .tile = tile};
    // Depends only on the query, so every record sets the same value; run reads it after all
    // records are built.
    query_staged_ = state_.has_deferred_value(query_);
    if (query_staged_) {
      // A deferred query's operand becomes an Amp left-ordered buffer padded to the plan's query
      // dimension, filled later by rearranging the row-major gathered buffer allocated next.
      QUELM_TRY(record.query,
                state_.push_attention_buffer(tile, rows, rows, record.query_width, dispatch_.padded_query_dimension,
                                             mid::element_order::Amp{mid::AmpMatrixRole::Left}));
      QUELM_TRY(const LowShardId gathered,
                state_.push_attention_buffer(tile, rows, rows, record.query_width, record.query_width,
                                             mid::element_order::RowMajor{}));
      record.gathered_query = gathered;
    }
    // As wide as the wider of the two views that append_runs takes from it, e.g. a padded value
    // dimension of 48 still gives 64 columns.
    const std::uint32_t score_columns = std::max(dispatch_.padded_value_dimension, kKeyBlockRows);
    QUELM_TRY(record.scores, state_.push_attention_scratch(tile, rows, score_columns,
                                                           mid::element_order::Amp{mid::AmpMatrixRole::Output},
                                                           mid::MemoryClass::Ipu21Interleaved));
    // Left Amp order, because the first 64 columns of this scratch are the left operand of the
    // probability-value kernel.
    QUELM_TRY(record.softmax, state_.push_attention_scratch(tile, rows, kSoftmaxColumns,
                                                            mid::element_order::Amp{mid::AmpMatrixRole::Left},
                                                            mid::MemoryClass::Ipu21Standard));
    // The key buffer is the transposed right operand of the query-key kernel; the value buffer
    // uses the 64 by 16 block-major order of value_order.
    QUELM_TRY(record.key_buffer, state_.push_attention_buffer(tile, kKeyBlockRows, kKeyBlockRows, record.query_width,
                                                              dispatch_.padded_query_dimension, key_order()));
    QUELM_TRY(record.value_buffer, state_.push_attention_buffer(tile, kKeyBlockRows, kKeyBlockRows, record.value_width,
                                                                dispatch_.padded_value_dimension, value_order()));
    // Both buffers receive their contents only by exchange, never from a kernel.
    state_.shards[record.key_buffer.index()].definition = shard_definition::ExchangeStaging{};
    state_.shards[record.value_buffer.index()].definition = shard_definition::ExchangeStaging{};
    // run chooses its path from the key alone, so the key and value must agree on deferral.
    if (state_.has_deferred_value(key_) != state_.has_deferred_value(value_)) {
      return fail(low_lowering_error::InvalidOperatorPlan{});
    }
    records_.push_back(record);
    return {};
  }

  // Shared by the buffers allocated in add_record and the panels prepared in prepare_panels, so
  // received panels arrive in the layout the kernels read.
  static mid::ElementOrder key_order() { return mid::element_order::Amp{mid::AmpMatrixRole::TransposedRight}; }
  static mid::ElementOrder value_order() {
    return mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}};
  }

  // Every record's query rows, gathered from the staging copies and rearranged into its buffer.
  std::expected<void, LowLoweringError> stage_queries() {
    // gather_deferred_panel adds to both maps. The local copies are appended before the single
    // ordered phase that carries every record's transfers.
    TransferMap transfers;
    CopyList copies;
    for (const AttentionRecord& record : records_) {
      QUELM_TRY_VOID(state_.gather_deferred_panel(query_, record.batch, record.row_start, record.rows, 0,
                                                  record.query_width, *record.gathered_query, transfers, copies));
    }
    QUELM_TRY_VOID(state_.append_local_copies(lists_, std::move(copies)));
    QUELM_TRY_VOID(state_.append_ordered_phase(std::move(transfers), phase_provenance_, false, lists_));
    // Rearranges come after the phase, because each one reads the gathered row-major buffer that
    // the phase fills.
    for (const AttentionRecord& record : records_) {
      QUELM_TRY_VOID(state_.append_attention_rearrange(lists_, record.tile, *record.gathered_query, record.query,
                                                       kernel_provenance_));
    }
    return {};
  }

  // The key and value panels of every block, gathered in one exchange phase and then rearranged.
  std::expected<std::vector<PreparedBlock>, LowLoweringError> prepare_panels(std::uint32_t key_length,
                                                                             std::uint32_t blocks) {
    // Panels per block, e.g. padded widths of 64 and 48 give 4 key panels and 3 value panels.
    const std::uint64_t key_panels = div_ceil<std::uint64_t>(dispatch_.padded_query_dimension, kPanelColumns);
    const std::uint64_t value_panels = div_ceil<std::uint64_t>(dispatch_.padded_value_dimension, kPanelColumns);
    // Caps a round-robin start at the largest uint32 for very long keys.
    const auto clamped = [](std::uint64_t base) {
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(base, std::numeric_limits<std::uint32_t>::max()));
    };
    // Destination buffers are grouped by batch, so each panel reaches every record of its batch.
    BatchBuffers key_buffers;
    BatchBuffers value_buffers;
    for (const AttentionRecord& record : records_) {
      key_buffers[record.batch].push_back(record.key_buffer);
      value_buffers[record.batch].push_back(record.value_buffer);
    }
    const AttentionRecord& first = records_.front();

    TransferMap transfers;
    std::vector<PreparedBlock> prepared;
    prepared.reserve(blocks);
    for (std::uint32_t block = 0; block < blocks; ++block) {
      const std::uint32_t rows = rows_of_block(key_length, block);
      const std::uint32_t row_start = block * kKeyBlockRows;
      // Consecutive blocks start their round-robin further on, so their panels land on other tiles.
      const std::uint64_t base = std::uint64_t{block} * (key_panels + value_panels);
      PreparedBlock entry{.key_panels = {}, .value_panels = {}, .rows = rows};
      QUELM_TRY(entry.key_panels, state_.prepare_distributed_attention_panels(
                                      key_, key_buffers, row_start, rows, first.query_width,
                                      dispatch_.padded_query_dimension, key_order(), clamped(base), transfers, lists_));
      // Value panels continue the round-robin after the key panels: with 4 key and 3 value panels,
      // block 2 has base 14 and its value panels start at 18.
      QUELM_TRY(entry.value_panels,
                state_.prepare_distributed_attention_panels(value_, value_buffers, row_start, rows, first.value_width,
                                                            dispatch_.padded_value_dimension, value_order(),
                                                            clamped(base + key_panels), transfers, lists_));
      prepared.push_back(std::move(entry));
    }
    // One phase carries the gathers of every block, so the deferred path pays a single phase up
    // front instead of one per block.
    QUELM_TRY_VOID(state_.append_ordered_phase(std::move(transfers), phase_provenance_, false, lists_));
    // Rearranges are appended after that phase, since each reads what the phase delivers.
    for (const PreparedBlock& entry : prepared) {
      for (const auto* panels : {&entry.key_panels, &entry.value_panels}) {
        for (const PreparedDistributedPanel& panel : *panels) {
          QUELM_TRY_VOID(state_.append_attention_rearrange(lists_, panel.tile, panel.source, panel.destination,
                                                           kernel_provenance_));
        }
      }
    }
    return prepared;
  }

  // The prepared panels of one block sent into every record's buffers.
  std::expected<std::vector<BlockOperands>, LowLoweringError> broadcast_prepared_block(const PreparedBlock& block) {
    TransferMap transfers;
    // The key and value broadcasts of a block share one phase.
    QUELM_TRY_VOID(state_.append_prepared_panel_broadcasts(block.key_panels, transfers, lists_));
    QUELM_TRY_VOID(state_.append_prepared_panel_broadcasts(block.value_panels, transfers, lists_));
    QUELM_TRY_VOID(state_.append_ordered_phase(std::move(transfers), phase_provenance_, false, lists_));
    std::vector<BlockOperands> operands;
    operands.reserve(records_.size());
    for (const AttentionRecord& record : records_) {
      // After the broadcast every record reads its own buffers, with the block's row count as its
      // valid key columns.
      operands.push_back(BlockOperands{record.key_buffer, record.value_buffer, block.rows});
    }
    return operands;
  }

  // The key and value shards of one block: read in place on the record's tile, else received into
  // its buffers.
  std::expected<std::vector<BlockOperands>, LowLoweringError> bring_resident_block(std::uint32_t block) {
    const std::uint32_t row_start = block * kKeyBlockRows;
    TransferMap transfers;
    std::vector<BlockOperands> operands;
    operands.reserve(records_.size());
    for (const AttentionRecord& record : records_) {
      // Fails with InvalidOperatorPlan when the key or value has no shard starting at this batch
      // and block row.
      QUELM_TRY(const LowShardId key, block_shard(key_, record.batch, row_start));
      QUELM_TRY(const LowShardId value, block_shard(value_, record.batch, row_start));
      // Valid columns come from the shard's logical end: a logical end of 150 with row start 128
      // gives 22, and an end at or before the start gives 0.
      const std::uint32_t key_end = state_.shard(key).extents[1].logical_end;
      BlockOperands entry{
          .key = key, .value = value, .valid_key_columns = key_end > row_start ? key_end - row_start : 0};
      for (auto [operand, buffer] :
           {std::pair{&entry.key, record.key_buffer}, std::pair{&entry.value, record.value_buffer}}) {
        // A shard already on the record's tile is read in place. Otherwise its full view is sent
        // into the record's buffer, which then replaces it as the operand.
        if (state_.shard(*operand).tile == record.tile) continue;
        transfers[state_.full_view(*operand)].push_back(state_.full_view(buffer));
        *operand = buffer;
      }
      operands.push_back(entry);
    }
    // One phase per block, covering the transfers of every record.
    QUELM_TRY_VOID(state_.append_ordered_phase(std::move(transfers), phase_provenance_, false, lists_));
    return operands;
  }

  // The first shard of the value holding the block starting at `row_start` of batch `batch`.
  std::expected<LowShardId, LowLoweringError> block_shard(mid::MidValueId value, std::uint32_t batch,
                                                          std::uint32_t row_start) const {
    QUELM_TRY(const std::span<const LowShardId> ids, state_.shards_of(value));
    // Only an exact start match counts, so the shards must begin at each 64-row block boundary;
    // the first match is taken.
    const auto found = std::ranges::find_if(ids, [&](LowShardId id) {
      const std::vector<ShardExtent>& extents = state_.shard(id).extents;
      return extents[0].start == batch && extents[1].start == row_start;
    });
    if (found == ids.end()) return fail(low_lowering_error::InvalidOperatorPlan{});
    return *found;
  }

  // Scores, softmax, probabilities times values, and the merge into the result.
  std::expected<void, LowLoweringError> append_runs(const AttentionRecord& record, const BlockOperands& block,
                                                    bool first_block, bool last_block) {
    // Both narrowings act on axis 1 from column 0: 64 columns hold one block's scores or
    // probabilities, and padded-value-dimension columns of the scores scratch hold the partial.
    const ExtentNarrowing block_columns{1, 0, kKeyBlockRows};
    const ExtentNarrowing value_columns{1, 0, dispatch_.padded_value_dimension};
    QUELM_TRY(const ShardView scores, state_.narrow_view(record.scores, std::span(&block_columns, 1)));
    QUELM_TRY(const ShardView probabilities, state_.narrow_view(record.softmax, std::span(&block_columns, 1)));
    QUELM_TRY(const ShardView partial, state_.narrow_view(record.scores, std::span(&value_columns, 1)));
    // The softmax kernel writes the whole scratch, probabilities and running statistics, and the
    // merge reads all of it.
    const ShardView softmax = state_.full_view(record.softmax);

    // Wraps each input view as its own operand and appends the run to the record's tile under the
    // operator's requirements.
    const auto run = [&](mid::TileKernelSpec kernel, std::vector<ShardView> inputs, ShardView output) {
      std::vector<KernelOperand> operands;
      operands.reserve(inputs.size());
      for (ShardView& input : inputs) operands.push_back(KernelOperand{{std::move(input)}});
      return state_.append_kernel(
          lists_, record.tile,
          KernelRun::create(kernel_provenance_, tile_kernel::Planned{std::move(kernel)}, std::move(operands),
                            std::move(output), kernel_requirements::Operator{requirements_}));
    };
    // Order matters: the softmax reads the scores before the probability-value run overwrites the
    // same scratch as the partial.
    QUELM_TRY_VOID(run(dispatch_.query_key, {state_.full_view(record.query), state_.full_view(block.key)}, scores));
    QUELM_TRY_VOID(
        run(mid::tile_kernel_spec::AttentionSoftmax{record.query_width, block.valid_key_columns}, {scores}, softmax));
    QUELM_TRY_VOID(run(dispatch_.probability_value, {probabilities, state_.full_view(block.value)}, partial));
    // Folds the block's partial into the result with the softmax scratch; initial and final_block
    // come from the block's position.
    return run(mid::tile_kernel_spec::AttentionMerge{.value_dimension = record.value_width,
                                                     .padded_value_dimension = dispatch_.padded_value_dimension,
                                                     .key_block_columns = kKeyBlockRows,
                                                     .initial = first_block,
                                                     .final_block = last_block},
               {partial, softmax}, state_.full_view(record.result));
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  const mid::operator_dispatch::BlockedAttention& dispatch_;
  const mid::OperatorRequirements& requirements_;
  std::span<TileWorkList> lists_;

  mid::MidValueId query_;
  mid::MidValueId key_;
  mid::MidValueId value_;
  mid::MidValueId result_;
  // Set by add_record; tells run whether stage_queries must gather the query.
  bool query_staged_ = false;
  WorkProvenance kernel_provenance_;
  WorkProvenance phase_provenance_;
  // One record per result shard, in the order shards_of returned them; each block's operands
  // vector is indexed alongside it.
  std::vector<AttentionRecord> records_;
};

}  // namespace

// Builds a single-use lowering over this state and runs it at once.
std::expected<void, LowLoweringError> LoweringState::lower_blocked_attention(
    const mid::MidOperation& operation, const mid::operator_dispatch::BlockedAttention& dispatch,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> lists) {
  return AttentionLowering(*this, operation, dispatch, requirements, lists).run();
}

}  // namespace quelm::low
