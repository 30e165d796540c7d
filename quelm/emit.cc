/*
 * Turns a tile program into instruction words plus the data rows stored beside them. emit drives
 * one Emitter, wrapping host phases, an optional invocation loop and cycle samples around the
 * steps, while the Emitter appends words to its TileCode and records each exchange's rows at fixed
 * addresses. loop_head and loop_tail must be paired around the same frame size, and
 * repeat-relative operands read the pointer slots their repeat's frame holds. The worker barrier
 * must be looked up before an active exchange is emitted. Finally merge_rows folds rows by
 * address, rejecting collisions with each other or the code.
 */
#include "quelm/emit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "drovan/words.h"
#include "quelm/support/assert.h"
#include "quelm/support/try.h"
#include "quelm/tile_code.h"
#include "quelm/validate_steps.h"

namespace quelm {

namespace {

// Limit for counts and addresses loaded as one 32-bit value.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The largest piece of a constant added with one add-immediate word.
constexpr std::uint32_t kAddPiece = 0x7FFF;
// Slot 0 of a loop frame holds the iterations still to run.
constexpr std::uint64_t kCounterSlot = 0;
// Bytes of the invocation loop's frame: one 4-byte counter slot rounded up to the 8-byte stack
// step, the size step(Repeat) computes for a repeat without pointers.
constexpr std::uint32_t kInvocationFrame = 8;

using tile_step::Checkpoint;
using tile_step::Compute;
using tile_step::Exchange;
using tile_step::Repeat;

// Looks inside repeat bodies at any depth, so an active exchange nested in loops still makes emit
// look up the barrier.
bool active_exchange(const TileStep& step) {
  if (const auto* exchange = std::get_if<Exchange>(&step.kind)) return exchange->active;
  if (const auto* repeat = std::get_if<Repeat>(&step.kind)) return std::ranges::any_of(repeat->body, active_exchange);
  return false;
}

// Returns the step as a Compute only when it calls the halfword-copy routine; steps() uses it to
// start and extend batches.
const Compute* halfword_copy(const TileStep& step) {
  const auto* compute = std::get_if<Compute>(&step.kind);
  return compute != nullptr && compute->symbol == COPY_U16_ROUTINE ? compute : nullptr;
}

// Operand registers start just above FIRST_OPERAND, which holds the output: index 0 is
// FIRST_OPERAND + 1, index 15 is FIRST_OPERAND + 16.
std::uint32_t operand_register(std::size_t index) {
  QUELM_ASSERT(index <= 15, "validated steps fit the operand registers");
  return static_cast<std::uint32_t>(FIRST_OPERAND + 1 + index);
}

// The state of one emission: the code, the recorded rows and what every step needs to know.
class Emitter {
 public:
  Emitter(const SymbolTable& symbols, std::uint16_t tile, std::uint32_t code_base)
      : symbols_(symbols), tile_(tile), code_base_(code_base) {}

  // Must run before steps() emits an active exchange, whose step asserts that the barrier address
  // is known.
  CodegenResult<void> look_up_barrier() {
    QUELM_TRY(barrier_, symbol(symbols_, WORKER_BARRIER_ROUTINE));
    return {};
  }

  CodegenResult<void> steps(std::span<const TileStep> steps, const StepScope& scope) {
    // A halfword copy starts a batch that may consume several steps, so the index advances by the
    // count returned; every other step is handled alone by the step overload for its kind.
    for (std::size_t index = 0; index < steps.size();) {
      if (halfword_copy(steps[index]) != nullptr) {
        QUELM_TRY(const std::size_t taken, halfword_batch(steps.subspan(index)));
        index += taken;
        continue;
      }
      QUELM_TRY_VOID(std::visit([&](const auto& kind) { return step(kind, scope); }, steps[index].kind));
      ++index;
    }
    return {};
  }

  CodegenResult<void> cycle_sample(std::optional<std::uint32_t> id) {
    // No sample id means no words at all; otherwise the id goes in FIRST_OPERAND and the sampling
    // routine is called.
    if (!id) return {};
    QUELM_TRY_VOID(code_.setzi(FIRST_OPERAND, *id));
    QUELM_TRY(const std::uint32_t routine, symbol(symbols_, SAMPLE_CYCLE_ROUTINE));
    return code_.call(Link::Kernel, routine);
  }

  // Runs of host phases, one call per run: active phases of one key share a run, inactive phases
  // share one whatever their keys. Both routines are looked up before the list's first word.
  CodegenResult<void> host_phases(std::span<const HostPhase> phases) {
    std::optional<std::uint32_t> repeat_call;
    std::optional<std::uint32_t> host_run;
    // Each routine is looked up only if some phase needs it, so a symbol table lacking one fails
    // only for lists that use it.
    if (std::ranges::any_of(phases, [](const HostPhase& phase) { return !phase.active; })) {
      QUELM_TRY(repeat_call, symbol(symbols_, REPEAT_CALL_ROUTINE));
    }
    if (std::ranges::any_of(phases, [](const HostPhase& phase) { return phase.active; })) {
      QUELM_TRY(host_run, symbol(symbols_, HOST_RUN_ROUTINE));
    }
    // Phases join a run while activity matches and, for active runs, the key too; e.g. active a,
    // active a, active b, inactive x, inactive y gives runs of 2, 1 and 2, the last passing key x
    // only.
    for (std::size_t start = 0; start < phases.size();) {
      const HostPhase& first = phases[start];
      std::size_t end = start + 1;
      while (end < phases.size() && phases[end].active == first.active &&
             (!first.active || phases[end].key == first.key)) {
        ++end;
      }
      const std::uint64_t length = end - start;
      if (length > kU32Max) return invalid("host run overflow");
      // The run length goes in FIRST_OPERAND; active runs then pass run table and key in registers
      // 3 and 4, inactive runs the first phase's key in register 3.
      QUELM_TRY_VOID(code_.setzi(FIRST_OPERAND, static_cast<std::uint32_t>(length)));
      if (first.active) {
        if (!first.run_table) return invalid("active host phase has no run table");
        QUELM_TRY_VOID(code_.setzi(3, *first.run_table));
        QUELM_TRY_VOID(code_.setzi(4, first.key));
        QUELM_ASSERT(host_run.has_value(), "active host phase has host runner");
        QUELM_TRY_VOID(code_.call(*host_run));
      } else {
        QUELM_TRY_VOID(code_.setzi(3, first.key));
        QUELM_ASSERT(repeat_call.has_value(), "inactive host phase has repeat helper");
        QUELM_TRY_VOID(code_.call(*repeat_call));
      }
      start = end;
    }
    return {};
  }

  // Pushes a loop frame and sets its counter: slot 0 = count.
  CodegenResult<void> loop_head(std::uint64_t frame, std::uint32_t count) {
    // The frame is reserved by moving the stack pointer down before the counter is stored into
    // slot 0.
    QUELM_TRY_VOID(code_.add_immediate(STACK_POINTER, STACK_POINTER, -static_cast<std::int64_t>(frame)));
    QUELM_TRY_VOID(code_.setzi(SCRATCH, count));
    return code_.store_slot(SCRATCH, kCounterSlot);
  }

  // Counts slot 0 down, leaves when it reaches 0 and otherwise jumps back to `top`; then pops the
  // frame.
  CodegenResult<void> loop_tail(std::uint32_t top, std::uint64_t frame) {
    // Decrementing before the test means a count of N runs the body N times: with 1, the counter
    // reaches 0 after the first pass and the branch leaves.
    QUELM_TRY_VOID(code_.load_slot(SCRATCH, kCounterSlot));
    QUELM_TRY_VOID(code_.add_immediate(SCRATCH, SCRATCH, -1));
    QUELM_TRY_VOID(code_.store_slot(SCRATCH, kCounterSlot));
    // The exit address is known only after the jump back is emitted, so the branch is emitted with
    // a placeholder target and filled in afterwards.
    const std::size_t exit_branch = code_.branch_if_zero_placeholder();
    QUELM_TRY_VOID(code_.jump(top));
    QUELM_TRY(const std::uint32_t exit, code_.next_address(code_base_));
    QUELM_TRY_VOID(code_.set_branch_if_zero(exit_branch, exit));
    // The exit lands here, so the frame is popped once when the loop ends, not on every iteration.
    return code_.add_immediate(STACK_POINTER, STACK_POINTER, static_cast<std::int64_t>(frame));
  }

  std::uint32_t code_base() const { return code_base_; }
  TileCode& code() { return code_; }
  std::vector<PlacedExchangeRow>& rows() { return rows_; }

 private:
  CodegenResult<void> step(const Compute& step, const StepScope&) {
    QUELM_TRY_VOID(cycle_sample(step.cycle_sample_before));
    // The output goes in FIRST_OPERAND, inputs in the operand registers from index 0 and arguments
    // after them; e.g. two inputs and one argument use FIRST_OPERAND + 1, + 2 and + 3.
    QUELM_TRY_VOID(operand(FIRST_OPERAND, step.output));
    for (std::size_t j = 0; j < step.inputs.size(); ++j) QUELM_TRY_VOID(operand(operand_register(j), step.inputs[j]));
    for (std::size_t j = 0; j < step.arguments.size(); ++j) {
      QUELM_TRY_VOID(code_.setzi(operand_register(step.inputs.size() + j), step.arguments[j]));
    }
    // A missing kernel fails with an error naming the tile and the symbol.
    const auto found = symbols_.find(step.symbol);
    if (found == symbols_.end()) {
      return invalid(fmt::format("tile {} references missing kernel symbol {}", tile_, step.symbol));
    }
    QUELM_TRY_VOID(code_.call(Link::Kernel, found->second));
    return cycle_sample(step.cycle_sample_after);
  }

  CodegenResult<void> step(const Repeat& step, const StepScope&) {
    QUELM_TRY_VOID(cycle_sample(step.cycle_sample_before));
    // Slot 0 is the counter, slot 1 + i pointer i; the stack moves in steps of 8 bytes.
    const std::uint64_t frame = (4 * (std::uint64_t{step.pointers.size()} + 1) + 7) / 8 * 8;
    if (frame >= (std::uint64_t{1} << 31)) return invalid("repeat frame is too large");
    // The counter and the pointer bases are stored before `top`, so they are set once and not
    // reset on each iteration.
    QUELM_TRY_VOID(loop_head(frame, step.count));
    for (std::size_t i = 0; i < step.pointers.size(); ++i) {
      QUELM_TRY_VOID(code_.setzi(SCRATCH, step.pointers[i].base));
      QUELM_TRY_VOID(code_.store_slot(SCRATCH, std::uint64_t{i} + 1));
    }
    QUELM_TRY(const std::uint32_t top, code_.next_address(code_base_));
    // The body's words stand once; the pointer updates below take effect between iterations.
    QUELM_TRY_VOID(steps(step.body, StepScope::body_of(step)));
    // Each pointer advances by its stride after the body, so iteration i sees base + i × stride.
    for (std::size_t i = 0; i < step.pointers.size(); ++i) {
      QUELM_TRY_VOID(code_.load_slot(SCRATCH, std::uint64_t{i} + 1));
      QUELM_TRY_VOID(add_in_pieces(SCRATCH, step.pointers[i].stride));
      QUELM_TRY_VOID(code_.store_slot(SCRATCH, std::uint64_t{i} + 1));
    }
    QUELM_TRY_VOID(loop_tail(top, frame));
    return cycle_sample(step.cycle_sample_after);
  }

  CodegenResult<void> step(const Exchange& step, const StepScope& scope) {
    QUELM_TRY_VOID(cycle_sample(step.cycle_sample_before));
    if (step.setup) {
      const ExchangeSetupPatch& setup = *step.setup;
      // Setup arguments: program address in FIRST_OPERAND, offsets and values tables in registers
      // 3 and 4, value count in register 5.
      QUELM_TRY_VOID(code_.setzi(FIRST_OPERAND, step.address));
      QUELM_TRY_VOID(code_.setzi(3, setup.offsets_address));
      QUELM_TRY_VOID(code_.setzi(4, setup.values_address));
      if (setup.values.size() > kU32Max) return invalid("exchange setup patch is too large");
      QUELM_TRY_VOID(code_.setzi(5, static_cast<std::uint32_t>(setup.values.size())));
      QUELM_TRY(const std::uint32_t patch_row, symbol(symbols_, PATCH_ROW_ROUTINE));
      QUELM_TRY_VOID(code_.call(patch_row));
    }
    if (!step.patches.empty()) {
      QUELM_TRY(const std::uint32_t patch_word, symbol(symbols_, PATCH_WORD_ROUTINE));
      for (const ExchangePatch& patch : step.patches) {
        // Offsets above 0x3FFFFFFF are rejected so that 4 × offset fits in 32 bits; e.g. address
        // 0x1000 with offset 3 patches the word at 0x100C.
        if (patch.offset > 0x3FFFFFFF) return invalid("exchange patch offset overflow");
        const std::uint64_t word_address = std::uint64_t{step.address} + 4 * std::uint64_t{patch.offset};
        if (word_address > kU32Max) return invalid("exchange patch address overflow");
        QUELM_TRY_VOID(code_.setzi(FIRST_OPERAND, static_cast<std::uint32_t>(word_address)));
        QUELM_TRY_VOID(code_.setzi(3, patch.address));
        // Register 4 is loaded from slot 0, the counter slot, and register 5 gets the scope's
        // repeat count.
        QUELM_TRY_VOID(code_.load_slot(4, kCounterSlot));
        QUELM_TRY_VOID(code_.setzi(5, scope.repeat_count));
        QUELM_TRY_VOID(code_.call(patch_word));
      }
    }
    QUELM_TRY_VOID(code_.setzi(EXCHANGE_VALUE, step.incoming_base));
    code_.append(EXCHANGE_INCOMING_BASE);
    code_.append(EXCHANGE_M15);
    // An active exchange first waits at the worker barrier, then sets the exchange value to 1
    // before its words.
    if (step.active) {
      QUELM_ASSERT(barrier_.has_value(), "active exchange phase has worker barrier");
      QUELM_TRY_VOID(code_.call(Link::Barrier, *barrier_));
      QUELM_TRY_VOID(code_.setzi(EXCHANGE_VALUE, 1));
      code_.append(EXCHANGE_ACTIVE);
      code_.append(drovan::SYNC_SUPERVISOR_INSTRUCTION);
    } else {
      code_.append(EXCHANGE_INACTIVE);
      code_.append(EXCHANGE_INACTIVE_SYNC);
    }
    // The exchange program is called at its own address, where its row is placed below.
    QUELM_TRY_VOID(code_.call(Link::Kernel, step.address));
    QUELM_TRY_VOID(cycle_sample(step.cycle_sample_after));
    // Rows are recorded only once the step's words are emitted; addresses may repeat across steps,
    // which merge_rows resolves.
    rows_.push_back({step.program, step.address});
    if (step.setup) {
      rows_.push_back({step.setup->offsets, step.setup->offsets_address});
      rows_.push_back({step.setup->values, step.setup->values_address});
    }
    for (const ExchangePatch& patch : step.patches) rows_.push_back({patch.values, patch.address});
    return {};
  }

  CodegenResult<void> step(const Checkpoint& step, const StepScope&) {
    QUELM_ASSERT(step.breakpoint <= 1, "validated checkpoint breakpoint");
    // The validated breakpoint, 0 or 1, is ORed into the low bit of the checkpoint word.
    code_.append(CHECKPOINT | step.breakpoint);
    return {};
  }

  // The halfword copies at the front of `steps`, batched into one call followed by their
  // (source, destination) pairs; a step [h] copies h consecutive halfwords. Only the batch's first
  // step may sample before it, only its last after it. Returns the number of steps taken.
  CodegenResult<std::size_t> halfword_batch(std::span<const TileStep> steps) {
    std::vector<const Compute*> batch{halfword_copy(steps[0])};
    // A batch ends after a copy that samples after it, or before a step that is not a copy or
    // samples before it, so each sample keeps its place between words.
    while (batch.size() < steps.size() && !batch.back()->cycle_sample_after) {
      const Compute* next = halfword_copy(steps[batch.size()]);
      if (next == nullptr || next->cycle_sample_before) break;
      batch.push_back(next);
    }
    QUELM_TRY_VOID(cycle_sample(batch.front()->cycle_sample_before));
    std::uint64_t pairs = 0;
    // arguments[0] of a copy is its halfword count; e.g. copies of 3 and 2 halfwords give 5 pairs
    // and a table of 10 words.
    for (const Compute* copy : batch) pairs += copy->arguments[0];
    if (pairs > kU32Max) return invalid("halfword copy table is too large");
    QUELM_TRY_VOID(code_.setzi(4, static_cast<std::uint32_t>(pairs)));
    QUELM_TRY(const std::uint32_t routine, symbol(symbols_, COPY_U16_ROUTINE));
    QUELM_TRY_VOID(code_.call(Link::Kernel, routine));
    // The table's last word must still have an address before any of it is written.
    QUELM_TRY_VOID(TileCode::address(code_.size() + 2 * pairs - 1, code_base_));
    for (const Compute* copy : batch) {
      // Batched copies address memory absolutely; each pair advances source and destination by 2
      // bytes per halfword.
      const std::uint32_t source = std::get<tile_operand::Absolute>(copy->inputs[0]).address;
      const std::uint32_t destination = std::get<tile_operand::Absolute>(copy->output).address;
      for (std::uint32_t k = 0; k < copy->arguments[0]; ++k) {
        code_.append(source + 2 * k);
        code_.append(destination + 2 * k);
      }
    }
    QUELM_TRY_VOID(cycle_sample(batch.back()->cycle_sample_after));
    return batch.size();
  }

  // Loads an operand's address: absolute by setzi, repeat-relative from its pointer's slot plus
  // the offset.
  CodegenResult<void> operand(std::uint32_t reg, const TileOperand& operand) {
    if (const auto* absolute = std::get_if<tile_operand::Absolute>(&operand))
      return code_.setzi(reg, absolute->address);
    const auto& relative = std::get<tile_operand::RepeatRelative>(operand);
    // Pointer i of the enclosing repeat sits in slot i + 1, after the counter in slot 0.
    QUELM_TRY_VOID(code_.load_slot(reg, std::uint64_t{relative.pointer} + 1));
    return add_in_pieces(reg, relative.offset);
  }

  // Adds an unsigned amount to a register in add-immediate words of at most 0x7FFF each.
  CodegenResult<void> add_in_pieces(std::uint32_t reg, std::uint32_t amount) {
    // E.g. 0x10000 takes three words, 0x7FFF, 0x7FFF and 0x2; an amount of 0 emits nothing.
    while (amount > 0) {
      const std::uint32_t piece = std::min(amount, kAddPiece);
      QUELM_TRY_VOID(code_.add_immediate(reg, reg, piece));
      amount -= piece;
    }
    return {};
  }

  // Held by reference: the table must outlive the Emitter.
  const SymbolTable& symbols_;
  std::uint16_t tile_;
  std::uint32_t code_base_;
  // Empty until look_up_barrier runs.
  std::optional<std::uint32_t> barrier_;
  TileCode code_;
  // Every row recorded by exchange steps, possibly with repeated addresses, until merge_rows folds
  // them.
  std::vector<PlacedExchangeRow> rows_;
};

// One row per address: equal rows at one address merge, different ones fail. No row may share a
// byte with the code, which it would overwrite.
CodegenResult<std::vector<PlacedExchangeRow>> merge_rows(std::vector<PlacedExchangeRow> recorded,
                                                         std::uint32_t code_base, std::size_t code_words) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> merged;
  for (PlacedExchangeRow& row : recorded) {
    // try_emplace moves the words only when the address is new, so on a repeat row.words is still
    // intact for the comparison.
    const auto [existing, inserted] = merged.try_emplace(row.address, std::move(row.words));
    if (!inserted && existing->second != row.words) return invalid("different exchange rows share an address");
  }
  // Both are half-open byte ranges: code of 4 words at 0x1000 ends at 0x1010, so a row at 0x100C
  // overlaps and a row at 0x1010 does not.
  const std::uint64_t code_end = std::uint64_t{code_base} + 4 * std::uint64_t{code_words};
  std::vector<PlacedExchangeRow> rows;
  rows.reserve(merged.size());
  // The map yields rows in increasing address order.
  for (auto& [address, words] : merged) {
    const std::uint64_t row_end = std::uint64_t{address} + 4 * std::uint64_t{words.size()};
    if (address < code_end && code_base < row_end) return invalid("exchange row overlaps the generated code");
    rows.push_back({std::move(words), address});
  }
  return rows;
}

}  // namespace

CodegenResult<GeneratedProgram> emit(const TileProgram& program, const SymbolTable& symbols, const HostProgram& host,
                                     const CodegenOptions& options) {
  // A zero count is rejected; 1 emits no loop at all, and any larger count wraps everything after
  // the before_loop phases in a counted loop.
  if (options.invocation_count == 0) return invalid("invocation count must be nonzero");
  QUELM_TRY_VOID(validate_steps(program.steps, StepScope::top_level()));
  // The completion routine is looked up before any word is emitted, so a missing one fails early.
  QUELM_TRY(const std::uint32_t complete, symbol(symbols, COMPLETE_ROUTINE));

  Emitter emitter(symbols, program.tile, options.code_base);
  TileCode& code = emitter.code();
  const bool looped = options.invocation_count != 1;
  // These phases run once, outside the invocation loop.
  QUELM_TRY_VOID(emitter.host_phases(host.before_loop));
  if (looped) QUELM_TRY_VOID(emitter.loop_head(kInvocationFrame, options.invocation_count));
  // `top` is taken after loop_head, so each pass reruns from the before_steps phases without
  // pushing another frame.
  QUELM_TRY(const std::uint32_t top, code.next_address(options.code_base));
  QUELM_TRY_VOID(emitter.host_phases(host.before_steps));
  QUELM_TRY_VOID(emitter.cycle_sample(options.start_cycle_sample));
  // The barrier is looked up only when some exchange, at any depth, is active.
  if (std::ranges::any_of(program.steps, active_exchange)) QUELM_TRY_VOID(emitter.look_up_barrier());
  QUELM_TRY_VOID(emitter.steps(program.steps, StepScope::top_level()));
  QUELM_TRY_VOID(emitter.cycle_sample(options.end_cycle_sample));
  QUELM_TRY_VOID(emitter.host_phases(host.after_steps));
  if (looped) QUELM_TRY_VOID(emitter.loop_tail(top, kInvocationFrame));
  // The final jump lies after the loop tail, so it runs once all invocations have finished.
  QUELM_TRY_VOID(code.jump(complete));

  // Rows are checked against the final code size, so overlaps with any emitted word, the last jump
  // included, are caught.
  QUELM_TRY(auto rows, merge_rows(std::move(emitter.rows()), options.code_base, code.size()));
  return GeneratedProgram{.bytes = code.bytes(), .exchange_rows = std::move(rows)};
}

}  // namespace quelm
