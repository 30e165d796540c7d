# Configures and builds the README's first program (examples/) against an installed quelm, as
# another project would, and checks that the README quotes the program as it stands.
#   cmake -DSOURCE=<examples> -DBINARY=<dir> -DPREFIX=<install prefix> -DREADME=<README.md>
#         -DGENERATOR=<generator> -DCOMPILER=<c++> -DBUILD_TYPE=<type> -DCXX_FLAGS=<flags>
#         -DCONFIG_CXX_FLAGS=<the build type's flags> -DLINKER_FLAGS=<flags> -P build_example.cmake
# The compiler and flags are quelm's own, so that the program links with the libraries as built.
file(READ "${SOURCE}/first_program.cc" program)
file(READ "${README}" readme)
string(FIND "${readme}" "${program}" quoted)
if(quoted EQUAL -1)
  message(FATAL_ERROR "README.md does not quote ${SOURCE}/first_program.cc as it stands")
endif()

string(TOUPPER "${BUILD_TYPE}" build_type)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
          "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
          "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_CXX_FLAGS_${build_type}=${CONFIG_CXX_FLAGS}"
          "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
