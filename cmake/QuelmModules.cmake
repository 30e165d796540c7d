# Module targets and the stage order.
#
# Every module is one library target that uses only the modules below it. The table below is the one
# place where that order is written: a module's target links what the table names (and with it what
# those use in turn), and a scan of the #include lines of its files, run as part of the build, fails
# the build when a file includes a header of a module its module does not lie above. Include
# directories alone cannot enforce it: every header hangs off the project root.
#
# Test-side targets (unit-test executables, the check executable, test-support libraries) may include
# the headers of what they link, test support included; library modules never include test support.
#
#   quelm_module(<name> [SOURCES <file>...] [HEADERS <file>...])
#     The module's library: static with SOURCES, header-only without. Its headers are the HEADERS
#     given, or, without HEADERS, every header of its folder that no other module lists (one module
#     per folder may leave HEADERS out).
#
#   quelm_test_library(<name> [SOURCES <file>...] [HEADERS <file>...] LIBRARIES <target>...)
#     Test support (fixtures, stand-ins, check support) shared by test targets; its headers as for a
#     module. A module's test support lives in the module's testing/ folder.
#
#   quelm_unit_test(<name> SOURCES <file>... LIBRARIES <target>...)   (QuelmHelpers.cmake)
#   quelm_benchmark(<name> <file>... [LIBRARIES <target>...])          (bench/CMakeLists.txt)
#     A unit-test or benchmark executable: may include what it links.
#
# The umbrella target `quelm` (exported as quelm::quelm) links every module; quelm_finish_modules()
# creates it, checks the table against the targets that exist and sets up the scan.

# <module>:<the modules it uses directly, comma-separated>, lowest first. A module may be declared
# before its target exists; a module's target links those of the modules it uses that exist.
set(QUELM_MODULE_ORDER
  "quelm_support:"
  "drovan:quelm_support"
  "quelm_graph:quelm_support"
  # The planning value types (layouts, precisions, slices, operator, candidate and plan records, the
  # pipeline configuration, the mid graph) and the candidate catalogue built from them alone.
  "quelm_mid_types:quelm_graph"
  # The shard records (quelm/low_shard/shard.h) that the storage mappings read.
  "quelm_low_shard:quelm_mid_types"
  "quelm_storage:quelm_mid_types,quelm_low_shard"
  "quelm_estimate:quelm_mid_types"
  "quelm_cost:quelm_estimate"
  # Candidates priced by the cost model and the plans offered for one operation.
  "quelm_plans:quelm_cost"
  # The plan search: mid::lower.
  "quelm_mid:quelm_plans"
  "quelm_low:quelm_mid,quelm_storage"
  "quelm_memory:quelm_support"
  "quelm_place:quelm_low,quelm_memory"
  # The library root: tile program records, instruction words, TileCode, emit. Kernel-run
  # materialisation builds its Compute steps.
  "quelm_emit:quelm_support,drovan"
  "quelm_kernel:quelm_low,quelm_place,quelm_emit"
  "quelm_exchange:quelm_low,quelm_place,quelm_storage,drovan"
  "quelm_tile:quelm_low,quelm_place,quelm_kernel,quelm_exchange,quelm_emit,drovan")

set(QUELM_MODULES "")
foreach(entry IN LISTS QUELM_MODULE_ORDER)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 module)
  set(uses "")
  list(LENGTH parts count)
  if(count GREATER 1)
    list(GET parts 1 uses)
    string(REPLACE "," ";" uses "${uses}")
  endif()
  foreach(used IN LISTS uses)
    if(NOT used IN_LIST QUELM_MODULES)
      message(FATAL_ERROR "module order: ${module} uses ${used}, which is not declared before it")
    endif()
  endforeach()
  list(APPEND QUELM_MODULES ${module})
  set(QUELM_MODULE_USES_${module} ${uses})
endforeach()

# Files given relative to the calling folder, made absolute.
function(quelm_detail_absolute out)
  set(result "")
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND result ${path})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Records a target the layering scan covers: its folder, the files it lists and whether it owns the
# headers of its folder that nobody lists.
function(quelm_detail_register name kind owns_folder files)
  set_property(GLOBAL APPEND PROPERTY QUELM_LAYERING_UNITS ${name})
  set_property(GLOBAL PROPERTY QUELM_LAYERING_KIND_${name} ${kind})
  set_property(GLOBAL PROPERTY QUELM_LAYERING_FOLDER_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY QUELM_LAYERING_OWNS_FOLDER_${name} ${owns_folder})
  set_property(GLOBAL PROPERTY QUELM_LAYERING_FILES_${name} ${files})
endfunction()

function(quelm_detail_library name sources)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
    target_link_libraries(${name} PRIVATE quelm_options)
    target_precompile_headers(${name} REUSE_FROM quelm_library_pch)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set(QUELM_DETAIL_SCOPE ${scope} PARENT_SCOPE)
endfunction()

function(quelm_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS" ${ARGN})
  if(NOT name IN_LIST QUELM_MODULES)
    message(FATAL_ERROR "quelm_module(${name}): not in the module order of cmake/QuelmModules.cmake")
  endif()
  quelm_detail_absolute(sources ${ARG_SOURCES})
  quelm_detail_absolute(headers ${ARG_HEADERS})
  quelm_detail_library(${name} "${sources}")
  set_property(GLOBAL PROPERTY QUELM_MODULE_SCOPE_${name} ${QUELM_DETAIL_SCOPE})
  if(DEFINED ARG_HEADERS)
    set(owns_folder FALSE)
  else()
    set(owns_folder TRUE)
  endif()
  quelm_detail_register(${name} module ${owns_folder} "${sources};${headers}")
endfunction()

function(quelm_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;LIBRARIES" ${ARGN})
  quelm_detail_absolute(sources ${ARG_SOURCES})
  quelm_detail_absolute(headers ${ARG_HEADERS})
  quelm_detail_library(${name} "${sources}")
  # Built only for the tests, checks and benchmarks that link it.
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  target_link_libraries(${name} ${QUELM_DETAIL_SCOPE} ${ARG_LIBRARIES})
  if(DEFINED ARG_HEADERS)
    set(owns_folder FALSE)
  else()
    set(owns_folder TRUE)
  endif()
  quelm_detail_register(${name} test ${owns_folder} "${sources};${headers}")
endfunction()

# The targets a target links, directly and through what those link, among the scanned ones.
function(quelm_detail_closure out name)
  set(seen ${name})
  set(pending ${name})
  get_property(units GLOBAL PROPERTY QUELM_LAYERING_UNITS)
  while(pending)
    list(POP_FRONT pending current)
    get_property(kind GLOBAL PROPERTY QUELM_LAYERING_KIND_${current})
    if(kind STREQUAL "module")
      set(next ${QUELM_MODULE_USES_${current}})
    else()
      get_target_property(type ${current} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(next ${current} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(next ${current} LINK_LIBRARIES)
      endif()
    endif()
    foreach(target IN LISTS next)
      if(target IN_LIST units AND NOT target IN_LIST seen)
        list(APPEND seen ${target})
        list(APPEND pending ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Checks the table against the targets, creates the umbrella target and sets up the scan. Called
# once, at the end of the top-level CMakeLists.txt.
function(quelm_finish_modules)
  set(existing "")
  foreach(module IN LISTS QUELM_MODULES)
    if(TARGET ${module})
      list(APPEND existing ${module})
    endif()
  endforeach()
  foreach(module IN LISTS existing)
    set(uses "")
    foreach(used IN LISTS QUELM_MODULE_USES_${module})
      if(TARGET ${used})
        list(APPEND uses ${used})
      endif()
    endforeach()
    if(uses)
      get_property(scope GLOBAL PROPERTY QUELM_MODULE_SCOPE_${module})
      target_link_libraries(${module} ${scope} ${uses})
    endif()
  endforeach()
  set(QUELM_EXISTING_MODULES ${existing} PARENT_SCOPE)

  add_library(quelm INTERFACE)
  add_library(quelm::quelm ALIAS quelm)
  target_link_libraries(quelm INTERFACE ${existing})
  quelm_detail_register(quelm umbrella FALSE "")

  # Which target owns which header.
  get_property(units GLOBAL PROPERTY QUELM_LAYERING_UNITS)
  set(owners "")
  foreach(unit IN LISTS units)
    get_property(files GLOBAL PROPERTY QUELM_LAYERING_FILES_${unit})
    set(owned_${unit} ${files})
    foreach(file IN LISTS files)
      set_property(GLOBAL APPEND PROPERTY QUELM_LAYERING_LISTED ${file})
    endforeach()
  endforeach()
  get_property(listed GLOBAL PROPERTY QUELM_LAYERING_LISTED)
  foreach(unit IN LISTS units)
    get_property(owns_folder GLOBAL PROPERTY QUELM_LAYERING_OWNS_FOLDER_${unit})
    if(owns_folder)
      get_property(folder GLOBAL PROPERTY QUELM_LAYERING_FOLDER_${unit})
      file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
      foreach(header IN LISTS headers)
        if(NOT header IN_LIST listed)
          list(APPEND owned_${unit} ${header})
        endif()
      endforeach()
    endif()
    foreach(file IN LISTS owned_${unit})
      if(file MATCHES "\\.h$")
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
        if(DEFINED owner_${relative})
          message(FATAL_ERROR "${relative} is listed by both ${owner_${relative}} and ${unit}")
        endif()
        set(owner_${relative} ${unit})
        string(APPEND owners "set(owner_${relative} ${unit})\n")
      endif()
    endforeach()
  endforeach()
  set(dir ${PROJECT_BINARY_DIR}/layering)
  file(CONFIGURE OUTPUT ${dir}/owners.cmake CONTENT "${owners}" @ONLY)

  # One scan per target, before the target builds.
  foreach(unit IN LISTS units)
    get_property(kind GLOBAL PROPERTY QUELM_LAYERING_KIND_${unit})
    if(kind STREQUAL "umbrella")
      continue()
    elseif(kind STREQUAL "executable")
      get_target_property(sources ${unit} SOURCES)
      get_target_property(source_dir ${unit} SOURCE_DIR)
      set(files "")
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
        list(APPEND files ${path})
      endforeach()
    else()
      set(files ${owned_${unit}})
    endif()
    quelm_detail_closure(allowed ${unit})
    file(CONFIGURE OUTPUT ${dir}/${unit}.cmake
      CONTENT "set(unit ${unit})\nset(kind ${kind})\nset(files \"${files}\")\nset(allowed \"${allowed}\")\n" @ONLY)
    add_custom_command(OUTPUT ${dir}/${unit}.ok
      COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DOWNERS=${dir}/owners.cmake -DUNIT=${dir}/${unit}.cmake
              -DSTAMP=${dir}/${unit}.ok -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
      DEPENDS ${files} ${dir}/owners.cmake ${dir}/${unit}.cmake ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
      COMMENT "Checking the includes of ${unit} against the stage order"
      VERBATIM)
    add_custom_target(${unit}_layering ALL DEPENDS ${dir}/${unit}.ok)
    add_dependencies(${unit} ${unit}_layering)
  endforeach()
endfunction()
