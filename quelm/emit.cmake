# Library root: tile program records, instruction words and emission. Tile programs are produced
# by the tile module above it; this target needs only the fabric library's error and words.
quelm_module(quelm_emit
  SOURCES
    codegen_error.cc
    emit.cc
    tile_code.cc
    validate_steps.cc)
add_library(quelm::emit ALIAS quelm_emit)

quelm_unit_test(quelm_emit_tests
  SOURCES tile_program_test.cc tile_code_test.cc validate_steps_test.cc emit_test.cc emit_property_test.cc
  LIBRARIES quelm_emit quelm_emit_testing quelm_testing)
quelm_compile_alone(emit_test.cc emit_property_test.cc)

quelm_checks_sources(emit_checks.cc)
