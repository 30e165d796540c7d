# Scans the #include lines of one target's files (cmake -P; see QuelmModules.cmake): every project
# header a file includes must belong to the target itself or to a target it lies above. Writes STAMP
# when all is well; fails with one line per offending include otherwise.
cmake_minimum_required(VERSION 3.25)
include(${OWNERS})
include(${UNIT})

set(problems "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  file(RELATIVE_PATH shown ${ROOT} ${file})
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(DEFINED owner_${header})
      set(owner ${owner_${header}})
      if(NOT owner IN_LIST allowed)
        if(kind STREQUAL "module")
          string(APPEND problems
            "${shown}: includes ${header} of ${owner}, which ${unit} does not lie above in the stage order\n")
        else()
          string(APPEND problems "${shown}: includes ${header} of ${owner}, which ${unit} does not link\n")
        endif()
      endif()
    elseif(EXISTS ${ROOT}/${header})
      string(APPEND problems "${shown}: includes ${header}, which no module or test library lists\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes against the module order (cmake/QuelmModules.cmake):\n${problems}")
endif()
file(TOUCH ${STAMP})
