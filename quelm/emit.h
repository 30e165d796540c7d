// Emission: a tile program becomes the tile's instruction words and the rows of words written into
// its memory beside them.
#pragma once

#include "quelm/codegen_error.h"
#include "quelm/tile_program.h"

namespace quelm {

// Validates the program, then lays out the invocation loop, the host phases and cycle samples
// around its steps, and gathers the exchange programs and patch tables into rows, one per
// address. Routines and kernels are called by the addresses of `symbols`; a routine is looked up
// only where the code needs it. The first failure ends the call; nothing is kept between calls.
[[nodiscard]] CodegenResult<GeneratedProgram> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const HostProgram& host, const CodegenOptions& options);

}  // namespace quelm
