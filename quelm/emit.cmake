# Library root: tile program records, instruction words and emission. Tile programs are produced
# by the tile module above it; this target needs only the fabric library's error and words.
add_library(quelm_emit STATIC
  codegen_error.cc
  emit.cc
  tile_code.cc
  validate_steps.cc)
add_library(quelm::emit ALIAS quelm_emit)
target_link_libraries(quelm_emit PUBLIC quelm_support drovan PRIVATE quelm_options)
target_link_libraries(quelm PUBLIC quelm_emit)
install(TARGETS quelm_emit EXPORT quelmTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

quelm_unit_test(quelm_emit_tests
  SOURCES tile_program_test.cc tile_code_test.cc validate_steps_test.cc emit_test.cc emit_property_test.cc
  LIBRARIES quelm_emit quelm_testing)

quelm_checks_sources(emit_checks.cc)
