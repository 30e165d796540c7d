// Properties of emission over random tile programs: well-formed programs emit to whole words,
// sorted rows clear of the code, one sync word per active exchange and code whose length does not
// follow any repeat's count; malformed ones are refused with the validation's own error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quelm/emit.h"
#include "quelm/testing/tile_steps.h"
#include "quelm/testing/wyrand.h"
#include "quelm/validate_steps.h"

namespace quelm {
namespace {

using namespace quelm::testing;

// Ends every exchange program the drawer builds; an inactive exchange's program is this word
// alone.
constexpr std::uint32_t kReturn = drovan::RETURN_INSTRUCTION;
// Code at 0x40000, rows from 0x60000: apart unless a case moves the code onto them.
constexpr std::uint32_t kCodeBase = 0x40000;
constexpr std::uint32_t kRowBase = 0x60000;
// Upper bound of the small repeat counts, and the largest count whose repeats get patch tables.
constexpr std::uint32_t kPatchedCountLimit = 64;

// All routine symbols plus gelu, so both kernel names that compute_step draws resolve.
SymbolTable symbols() {
  SymbolTable symbols = all_routine_symbols();
  symbols.emplace("gelu", 0x51100);
  return symbols;
}

// Draws well-formed programs; every row gets an address of its own unless the draw reuses an
// earlier exchange's program and address.
class ProgramDrawer {
 public:
  // The drawer holds the generator by reference; a fresh drawer each round restarts row addresses
  // at kRowBase and forgets earlier exchanges.
  explicit ProgramDrawer(WyRand& rng) : rng_(rng) {}

  TileProgram program() {
    // Tile id in [0, 1471] and up to ten top-level steps, drawn with no enclosing repeat.
    TileProgram program{{}, static_cast<std::uint16_t>(rng_.range(0, 1471))};
    const std::uint32_t steps = rng_.range(0, 10);
    for (std::uint32_t i = 0; i < steps; ++i) program.steps.push_back(step(nullptr));
    return program;
  }

  HostProgram host() {
    return HostProgram{.before_loop = host_phases(), .before_steps = host_phases(), .after_steps = host_phases()};
  }

 private:
  // One draw in four yields a sample id in [0, 100]; otherwise there is no sample.
  std::optional<std::uint32_t> sample() {
    return rng_.range(0, 3) == 0 ? std::optional<std::uint32_t>(rng_.range(0, 100)) : std::nullopt;
  }

  // Bump allocation: the row starts at the cursor, which then moves past its words plus a gap of
  // 0, 4 or 8 bytes, e.g. a three-word row at 0x60000 leaves it at 0x6000C, 0x60010 or 0x60014.
  std::uint32_t row_address(std::size_t words) {
    const std::uint32_t address = next_row_;
    next_row_ += 4 * static_cast<std::uint32_t>(words) + 4 * rng_.range(0, 2);
    return address;
  }

  TileOperand operand(const tile_step::Repeat* repeat) {
    // Inside a repeat with pointers, half the operands are relative to a drawn pointer, offset by
    // a multiple of 4 up to 64 or, one time in four, by anything up to 0x20000.
    if (repeat != nullptr && !repeat->pointers.empty() && rng_.coin()) {
      return relative(
          static_cast<std::uint16_t>(rng_.range(0, static_cast<std::uint32_t>(repeat->pointers.size()) - 1)),
          rng_.range(0, 3) == 0 ? rng_.range(0, 0x20000) : 4 * rng_.range(0, 16));
    }
    // Otherwise absolute: one time in three a high address in [0x100000, 0x3FFFFFFF], else a
    // multiple of 4 below 0x80000.
    return absolute(rng_.range(0, 2) == 0 ? rng_.range(0x100000, 0x3FFFFFFF) : 4 * rng_.range(0, 0x1FFFF));
  }

  TileStep step(const tile_step::Repeat* repeat) {
    // Kind 4, a repeat, can only be drawn outside a repeat, so repeats never nest; a nested repeat
    // is one of the malformed steps below.
    switch (rng_.range(0, repeat == nullptr ? 4 : 3)) {
      case 0:
        return TileStep{exchange_step(repeat)};
      case 1: {
        // Half of these calls are halfword copies at even addresses of one to four halfwords;
        // either kind then gets fresh samples.
        tile_step::Compute call =
            rng_.coin() ? halfword_copy(2 * rng_.range(0, 0x3FFFF), 2 * rng_.range(0, 0x3FFFF), rng_.range(1, 4))
                        : compute_step(repeat);
        call.cycle_sample_before = sample();
        call.cycle_sample_after = sample();
        return TileStep{std::move(call)};
      }
      case 2:
        return TileStep{compute_step(repeat)};
      case 3:
        // Checkpoint flags stay 0 or 1; a flag of 2 is one of the malformed steps below.
        return TileStep{checkpoint(rng_.range(0, 50), static_cast<std::uint8_t>(rng_.range(0, 1)))};
      default:
        return TileStep{repeat_step()};
    }
  }

  tile_step::Compute compute_step(const tile_step::Repeat* repeat) {
    const std::uint32_t inputs = rng_.range(1, 4);
    // Inputs (one to four) and arguments together stay at most seven.
    const std::uint32_t arguments = rng_.range(0, 7 - inputs);
    tile_step::Compute call = compute(rng_.coin() ? "gemm" : "gelu", {}, {}, operand(repeat));
    for (std::uint32_t i = 0; i < inputs; ++i) call.inputs.push_back(operand(repeat));
    for (std::uint32_t i = 0; i < arguments; ++i)
      call.arguments.push_back(rng_.coin() ? rng_.range(0, 64) : rng_.range(0, 0xFFFFFFFF));
    call.cycle_sample_before = sample();
    call.cycle_sample_after = sample();
    return call;
  }

  tile_step::Exchange exchange_step(const tile_step::Repeat* repeat) {
    // One exchange in six repeats an earlier one with its program and address, so both map to one
    // merged row.
    if (!placed_.empty() && rng_.range(0, 5) == 0) {
      tile_step::Exchange again = placed_[rng_.range(0, static_cast<std::uint32_t>(placed_.size()) - 1)];
      // A reused patch table is kept only inside a repeat whose count equals its length, since a
      // table holds one value per iteration; otherwise its patches are dropped.
      if (repeat == nullptr || again.patches.empty() || again.patches[0].values.size() != repeat->count) {
        again.patches.clear();
      }
      return again;
    }
    const bool active = rng_.coin();
    std::vector<std::uint32_t> program;
    // An active exchange runs one to six drawn words before the return; an inactive one has just
    // the return.
    if (active) {
      for (std::uint32_t i = rng_.range(1, 6); i > 0; --i) program.push_back(0x60000000 | rng_.range(0, 0x3FFFFFF));
    }
    program.push_back(kReturn);
    tile_step::Exchange step = exchange(program, row_address(program.size()), active, 4 * rng_.range(0, 0x3FFFFFF));
    step.cycle_sample_before = sample();
    step.cycle_sample_after = sample();
    // One exchange in four gets a setup patch of one to four entries, each a word-aligned byte
    // offset inside the program and a value; offsets and values each take a row.
    if (rng_.range(0, 3) == 0) {
      const std::size_t entries = rng_.range(1, 4);
      ExchangeSetupPatch setup;
      for (std::size_t i = 0; i < entries; ++i) {
        setup.offsets.push_back(4 * rng_.range(0, static_cast<std::uint32_t>(program.size()) - 1));
        setup.values.push_back(rng_.range(0, 0xFFFFFFFF));
      }
      setup.offsets_address = row_address(entries);
      setup.values_address = row_address(entries);
      step.setup = std::move(setup);
    }
    // Patch tables hold one value per iteration: only repeats of small counts get them.
    if (repeat != nullptr && repeat->count <= kPatchedCountLimit) {
      // Up to two patches, each with a table of `count` values, a row of its own and a word index
      // inside the program.
      for (std::uint32_t i = rng_.range(0, 2); i > 0; --i) {
        std::vector<std::uint32_t> values(repeat->count);
        for (std::uint32_t& value : values) value = rng_.range(0, 0xFFFFFFFF);
        step.patches.push_back(
            {values, row_address(values.size()), rng_.range(0, static_cast<std::uint32_t>(program.size()) - 1)});
      }
    }
    placed_.push_back(step);
    return step;
  }

  tile_step::Repeat repeat_step() {
    // Counts stay below 2^20, where their setzi is one word.
    tile_step::Repeat loop =
        repeat({}, {}, rng_.range(0, 3) == 0 ? rng_.range(1, (1u << 20) - 1) : rng_.range(1, kPatchedCountLimit));
    for (std::uint32_t i = rng_.range(0, 4); i > 0; --i) {
      // Zero to four pointers, each a word-aligned start and a stride that is either a multiple of
      // 4 up to 256 or anything up to 0x40000.
      loop.pointers.push_back(
          {4 * rng_.range(0, 0x3FFFFFFF), rng_.coin() ? 4 * rng_.range(0, 64) : rng_.range(0, 0x40000)});
    }
    const std::uint32_t body = rng_.range(0, 5);
    // The body is drawn with the loop itself, after its count and pointers are set, so relative
    // operands and patch tables can match them.
    for (std::uint32_t i = 0; i < body; ++i) loop.body.push_back(step(&loop));
    loop.cycle_sample_before = sample();
    loop.cycle_sample_after = sample();
    return loop;
  }

  std::vector<HostPhase> host_phases() {
    std::vector<HostPhase> phases;
    for (std::uint32_t i = rng_.range(0, 4); i > 0; --i) {
      const bool active = rng_.coin();
      // An active phase always gets a run table, an inactive one only half the time; keys run from
      // 0 to 2.
      phases.push_back({active || rng_.coin() ? std::optional<std::uint32_t>(rng_.range(0, 0xFFFFFFFF)) : std::nullopt,
                        rng_.range(0, 2), active});
    }
    return phases;
  }

  WyRand& rng_;
  std::uint32_t next_row_ = kRowBase;
  std::vector<tile_step::Exchange> placed_;
};

// Counts each active exchange in the source once, recursing into repeat bodies, whatever the
// repeat's count.
std::size_t active_exchanges(const std::vector<TileStep>& steps) {
  std::size_t count = 0;
  for (const TileStep& step : steps) {
    if (const auto* exchange = std::get_if<tile_step::Exchange>(&step.kind)) count += exchange->active ? 1 : 0;
    if (const auto* loop = std::get_if<tile_step::Repeat>(&step.kind)) count += active_exchanges(loop->body);
  }
  return count;
}

// The program with every repeat run `count` times and its patch tables resized to match.
TileProgram with_repeat_counts(TileProgram program, std::uint32_t count) {
  for (TileStep& step : program.steps) {
    auto* loop = std::get_if<tile_step::Repeat>(&step.kind);
    if (loop == nullptr) continue;
    loop->count = count;
    for (TileStep& inner : loop->body) {
      if (auto* exchange = std::get_if<tile_step::Exchange>(&inner.kind)) {
        for (ExchangePatch& patch : exchange->patches) patch.values.resize(count, 0);
      }
    }
  }
  return program;
}

TEST(EmitPropertyTest, WellFormedProgramsEmitToWordsAndClearSortedRows) {
  WyRand rng(seed_word("emitprop"));
  std::size_t emitted = 0;
  for (int round = 0; round < 2000; ++round) {
    ProgramDrawer drawer(rng);
    const TileProgram program = drawer.program();
    const HostProgram host = drawer.host();
    // One round in ten puts the code 0x40 bytes below the first row, so longer code overlaps the
    // rows; the end sample and an invocation count of 1 to 3 vary too.
    const CodegenOptions options{.start_cycle_sample = std::nullopt,
                                 .end_cycle_sample = rng.coin() ? std::optional<std::uint32_t>(7) : std::nullopt,
                                 .code_base = rng.range(0, 9) == 0 ? kRowBase - 0x40 : kCodeBase,
                                 .invocation_count = rng.range(1, 3)};
    const auto generated = emit(program, symbols(), host, options);
    if (!generated) {
      // The refusals of a well-formed program: rows that collide with each other or with the code.
      const std::string message = display(generated.error());
      EXPECT_TRUE(message == "different exchange rows share an address" ||
                  message == "exchange row overlaps the generated code")
          << message << "\n"
          << debug(program);
      continue;
    }
    ++emitted;
    ASSERT_EQ(generated->bytes.size() % 4, 0u);
    const std::vector<std::uint32_t> words = code_words(*generated);
    // One sync word per active exchange in the source, so an exchange inside a repeat contributes
    // one however many iterations run.
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(words, drovan::SYNC_SUPERVISOR_INSTRUCTION)),
              active_exchanges(program.steps))
        << debug(program);
    // Computed in 64 bits so that base plus length cannot wrap.
    const std::uint64_t code_end = std::uint64_t{options.code_base} + generated->bytes.size();
    for (std::size_t i = 0; i < generated->exchange_rows.size(); ++i) {
      const PlacedExchangeRow& row = generated->exchange_rows[i];
      if (i > 0) {
        // Rows come out strictly ascending by address, so a merged duplicate appears only once.
        EXPECT_LT(generated->exchange_rows[i - 1].address, row.address);
      }
      // Each row lies wholly at or after the code's end or wholly before its base; touching either
      // edge is allowed.
      EXPECT_TRUE(row.address >= code_end || row.address + 4 * std::uint64_t{row.words.size()} <= options.code_base);
    }
    // The loop counts only change immediates that stay one word. Patch tables follow the count, so
    // programs with patches are recounted within small counts.
    const bool patched = std::ranges::any_of(program.steps, [](const TileStep& step) {
      const auto* loop = std::get_if<tile_step::Repeat>(&step.kind);
      return loop != nullptr && std::ranges::any_of(loop->body, [](const TileStep& inner) {
               const auto* exchange = std::get_if<tile_step::Exchange>(&inner.kind);
               return exchange != nullptr && !exchange->patches.empty();
             });
    });
    // Counts 1, 2 and a large one: 2^20 - 1 keeps the count's immediate one word, while 1000
    // bounds the resized patch tables. Every recount must emit and keep the byte length.
    for (std::uint32_t count : {1u, 2u, patched ? 1000u : (1u << 20) - 1}) {
      const auto recounted = emit(with_repeat_counts(program, count), symbols(), host, options);
      ASSERT_TRUE(recounted) << debug(recounted.error());
      EXPECT_EQ(recounted->bytes.size(), generated->bytes.size()) << count;
    }
  }
  // More than half of the 2000 rounds must emit, so the checks above are not vacuous.
  EXPECT_GT(emitted, 1000u);
}

// One rule broken somewhere in an otherwise well-formed program: emission refuses it with the same
// `Invalid` the validation gives, whatever the symbol table holds.
TEST(EmitPropertyTest, MalformedProgramsAreRefusedBeforeAnyLookup) {
  WyRand rng(seed_word("emitbad"));
  // Each breaker appends one step that validation refuses, among them a checkpoint flag of 2, an
  // unnamed kernel, a relative operand outside any repeat, a repeat count of 0, a nested repeat
  // and a one-value patch table in a repeat of 2 to 5 iterations.
  const std::vector<void (*)(TileProgram&, WyRand&)> breakers = {
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{checkpoint(0, 2)}); },
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{compute("", {absolute(0)}, {}, absolute(0))}); },
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{compute("gemm", {}, {}, absolute(0))}); },
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{compute("gemm", {relative(0)}, {}, absolute(0))}); },
      [](TileProgram& p, WyRand& r) { p.steps.push_back(TileStep{exchange({}, 4 * r.range(0, 100), false)}); },
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{exchange(kIdleProgram, 0x60000, true)}); },
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{repeat({}, {}, 0)}); },
      [](TileProgram& p, WyRand&) { p.steps.push_back(TileStep{repeat({}, steps(repeat({}, {}, 1)), 1)}); },
      [](TileProgram& p, WyRand& r) { p.steps.push_back(TileStep{halfword_copy(0, 0, r.range(0, 1) * 0x80000001)}); },
      [](TileProgram& p, WyRand& r) {
        tile_step::Exchange step = exchange({0, kReturn}, 0x60000, true);
        step.patches.push_back({{1}, 0x61000, 0});
        p.steps.push_back(TileStep{repeat({}, steps(step), r.range(2, 5))});
      },
  };
  for (int round = 0; round < 1000; ++round) {
    ProgramDrawer drawer(rng);
    TileProgram program = drawer.program();
    breakers[rng.range(0, static_cast<std::uint32_t>(breakers.size()) - 1)](program, rng);
    // The broken step moves from the end to a drawn position from 0 to the step count, so it can
    // land first, last or between any two steps.
    TileStep broken = std::move(program.steps.back());
    program.steps.pop_back();
    const auto position = rng.range(0, static_cast<std::uint32_t>(program.steps.size()));
    program.steps.insert(program.steps.begin() + position, std::move(broken));
    const auto refusal = validate_steps(program.steps, StepScope::top_level());
    ASSERT_FALSE(refusal) << debug(program);
    ASSERT_TRUE(std::holds_alternative<codegen_error::Invalid>(refusal.error()));
    // With an empty symbol table and default options emission still returns exactly the
    // validation's error, so validation runs before any symbol lookup.
    EXPECT_EQ(emit(program, {}, drawer.host(), CodegenOptions()), std::unexpected(refusal.error())) << debug(program);
  }
}

}  // namespace
}  // namespace quelm
