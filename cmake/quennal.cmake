# quennal_library(<name> DEPS <targets...>)
# A static library from every .cc file of the calling directory, named
# quennal_<name>, with src/ as its include root.
function(quennal_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(sources)
    add_library(quennal_${name} STATIC ${sources})
    target_include_directories(quennal_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quennal_${name} PUBLIC ${ARG_DEPS})
  else()
    # Header-only until its first source file lands.
    add_library(quennal_${name} INTERFACE)
    target_include_directories(quennal_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quennal_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quennal_cpp_test(<subsystem> DEPS <targets...> [FILTER <gtest filter>])
# One GoogleTest binary from tests/cpp/<subsystem>/*_test.cc, registered with CTest
# (only the cases FILTER selects, when given).
function(quennal_cpp_test subsystem)
  cmake_parse_arguments(ARG "" "FILTER" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${subsystem}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  set(target ${subsystem}_test)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  # Shared test support is included as "support/...".
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    QUENNAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUENNAL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  # Parameterised cases are listed under the names their suites generate,
  # not under their printed values.
  if(ARG_FILTER)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER ${ARG_FILTER})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()
