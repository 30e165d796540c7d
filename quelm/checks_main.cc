// The self-check executable: hands the table of scenario checks to the check runner.
#include <algorithm>
#include <iterator>
#include <string_view>

#include "quelm/testing/runner.h"

// Every registered check as (namespace below quelm, check name), in ascending order of registered
// name; each is defined with QUELM_CHECK in its module's sources.
#define QUELM_REGISTERED_CHECKS(X)                                                             \
  X(cost::tests, randomized_pointwise_costs_track_spatial_work_per_tile)                       \
  X(estimate::tests, randomized_average_shard_storage_covers_spatial_work)                     \
  X(estimate::tests, randomized_conversion_traffic_counts_fragmented_multicasts)               \
  X(exchange::tests, randomized_captured_schedule_replays_are_deterministic_and_valid)         \
  X(exchange::tests, randomized_gemm_exchanges_produce_one_executable_row_per_tile)            \
  X(exchange::tests, randomized_matching_wave_orders_are_permutations_and_topological)         \
  X(exchange::tests, randomized_multicast_pressure_tracks_remaining_endpoint_work)             \
  X(exchange::tests, randomized_ready_matchings_have_maximum_cardinality)                      \
  X(exchange::tests, randomized_transfer_schedules_preserve_hazards_without_same_role_overlap) \
  X(exchange::tests, reduced_milp_respects_precedence_and_delivery_tails)                      \
  X(graph::tests, randomized_attention_preserves_query_and_value_axes)                         \
  X(graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales)                \
  X(graph::tests, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch)          \
  X(graph::tests, randomized_split_heads_preserves_every_projection_element)                   \
  X(kernel::tests, randomized_gelu_abis_select_supported_layout_paths)                         \
  X(kernel::tests, randomized_gemm_abis_resolve_to_retained_symbols)                           \
  X(kernel::tests, randomized_gemm_plans_compile_and_select_scheduled_row_specializations)     \
  X(low::tests, randomized_blocked_gemms_expand_to_tile_kernel_phases)                         \
  X(low::tests, randomized_broadcast_adds_schedule_remote_singleton_views)                     \
  X(low::tests, randomized_dispatch_streaming_defers_one_use_rearrangements)                   \
  X(low::tests, randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads)           \
  X(low::tests, randomized_linear_shards_cover_flat_storage_once_in_balanced_grains)           \
  X(low::tests, randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks)              \
  X(low::tests, randomized_odd_capacities_use_nonempty_active_tile_subsets)                    \
  X(low::tests, randomized_parallel_reduction_gemms_lower_to_packed_reductions)                \
  X(low::tests, randomized_parameter_owner_groups_pack_independently_of_compute_tiles)         \
  X(low::tests, randomized_partially_sharded_weight_grids_preserve_storage)                    \
  X(low::tests, randomized_pointwise_dispatch_skips_empty_output_shards)                       \
  X(low::tests, randomized_repeats_alias_fresh_results_after_the_last_carried_use)             \
  X(low::tests, randomized_repeats_remain_structured_per_tile)                                 \
  X(low::tests, randomized_resident_blocked_weights_lower_without_panel_copies)                \
  X(low::tests, randomized_same_order_retiles_exchange_into_final_values)                      \
  X(low::tests, randomized_schedules_make_kernel_operands_resident)                            \
  X(low::tests, randomized_split_head_mappings_are_bijective_rectangles)                       \
  X(low::tests, randomized_tile_local_gelu_reorders_without_exchange)                          \
  X(memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint)                \
  X(mid::tests, randomized_active_tile_candidates_bound_idle_capacity)                         \
  X(mid::tests, randomized_axis_tiling_applies_or_rejects_padding)                             \
  X(mid::tests, randomized_beam_search_preserves_formats_needed_by_later_operators)            \
  X(mid::tests, randomized_cycle_model_rewards_direct_interleaved_weight_loads)                \
  X(mid::tests, randomized_future_state_is_id_independent_but_preserves_aliasing)              \
  X(mid::tests, randomized_gemm_lowering_makes_every_format_boundary_explicit)                 \
  X(mid::tests, randomized_gemm_lowering_rejects_per_batch_weights)                            \
  X(mid::tests, randomized_gemms_choose_precision_independently_within_one_graph)              \
  X(mid::tests, randomized_memory_peaks_reserve_disjoint_class_arenas)                         \
  X(mid::tests, randomized_non_gemm_lowering_honors_operator_plans)                            \
  X(mid::tests, randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids)        \
  X(mid::tests, randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) \
  X(mid::tests, randomized_repeat_lowering_retains_sequences_without_unrolling)                \
  X(mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents)                   \
  X(mid::tests, randomized_single_use_views_are_claimed_by_slice_consumers)                    \
  X(mid::tests, randomized_unclaimed_deferred_offers_restore_materialization_cost)             \
  X(place::tests, randomized_compact_arenas_keep_sequential_phases_below_their_peak_span)      \
  X(place::tests, randomized_gemm_placement_respects_classes_and_kernel_views)                 \
  X(place::tests, randomized_sequential_pointwise_values_reuse_dead_input_storage)             \
  X(storage::tests, randomized_amp_mappings_are_bijections_and_views_preserve_element_count)   \
  X(storage::tests, randomized_attention_micro_panels_are_directly_transferable)               \
  X(storage::tests, randomized_block_major_panels_are_single_contiguous_spans)                 \
  X(tests, emits_resolved_exchange_and_compute_steps)                                          \
  X(tests, randomized_repeat_patch_code_is_independent_of_iteration_count)                     \
  X(tests, rejects_unresolved_or_malformed_inputs)                                             \
  X(tile::tests, randomized_gemms_finalize_to_address_resolved_tile_programs)                  \
  X(tile::tests, randomized_local_copy_calls_never_launch_zero_work_workers)

// Declares, inside quelm::path, the two things each check definition provides: a SourcePosition
// named by pasting _position onto the check name, and the void function itself. They are only
// declared here, so a listed check that is never defined, or whose path or name is misspelled,
// fails at link time. These declarations are what let the table below take their addresses.
#define QUELM_DECLARE_CHECK(path, name)                          \
  namespace quelm::path {                                        \
  extern const ::quelm::testing::SourcePosition name##_position; \
  void name();                                                   \
  }
// Expanding the list once with the declaring macro opens one namespace block per check, so every
// entry is declared before kChecks refers to it.
QUELM_REGISTERED_CHECKS(QUELM_DECLARE_CHECK)

namespace {

// Each entry builds its registered name by stringizing both arguments and letting adjacent
// literals join, so X(mid::tests, f) becomes "mid::tests" "::" "f", that is "mid::tests::f",
// followed by the addresses of the check's position and function. The trailing comma lets the
// expanded list sit directly inside a brace initializer.
#define QUELM_CHECK_ENTRY(path, name) {#path "::" #name, &::quelm::path::name##_position, &::quelm::path::name},
// The table is built at compile time, which is what allows the two assertions below to inspect it.
constexpr quelm::testing::CheckDescriptor kChecks[] = {QUELM_REGISTERED_CHECKS(QUELM_CHECK_ENTRY)};

// The list holds 63 entries, so adding or removing a check means changing this count too; a check
// lost or duplicated while editing the list then stops the build.
static_assert(std::size(kChecks) == 63);
// adjacent_find with greater_equal finds the first neighbouring pair whose left name is not below
// the right one. Reaching the end means each name is strictly greater than the one before, which
// also rules out a duplicated check. The order is of the whole registered name, so bare tests::
// entries sort after storage::tests:: and before tile::tests::, and a new check must be placed by
// that full string.
static_assert(std::ranges::adjacent_find(kChecks, std::ranges::greater_equal(),
                                         &quelm::testing::CheckDescriptor::name) == std::end(kChecks),
              "the check table is in strictly ascending order of registered name");

}  // namespace

// The runner receives the table, the command-line arguments and the source root, and its return
// value becomes the process's exit status.
int main(int argc, char** argv) { return quelm::testing::run_checks_main(kChecks, argc, argv, QUELM_SOURCE_ROOT); }
