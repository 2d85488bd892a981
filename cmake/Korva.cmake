# Shared build rules: warnings for our own code, plugin modules, tests.

set(KORVA_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 (Release) reports overlapping copies inside libstdc++'s own
# string concatenation (GCC bug 105329): a false -Wrestrict that would stop the
# most common build type. It stays a warning there, not an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVA_WARNINGS -Wno-error=restrict)
endif()

# korva_plugin(NAME SOURCES...): a KVAPI module laid out in <root>/Plugins that
# exports only the four entry points.
function(korva_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${KORVA_ROOT_OUT}/Plugins
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/plugin-interface)
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/plugin.map)
  if(NOT KORVA_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVA_PLUGINS ${name})
endfunction()

# korva_library(NAME [STATIC] SOURCES...): an internal library of our own code.
function(korva_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/plugin-interface)
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
endfunction()

# korva_test(NAME SOURCES... [LIBS libs...] [PREFIX p]): a GoogleTest executable
# whose cases are registered with ctest as <prefix><name>.<Suite>.<Case>.
function(korva_test name)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/plugin-interface)
  target_compile_options(${name} PRIVATE ${KORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KORVA_ROOT_OUT="${KORVA_ROOT_OUT}"
    KORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KORVA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KORVA_TEST_PLUGINS="${KORVA_TEST_PLUGINS}")
  gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}${name}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Copies the bundled server root into the build, file by file, so that a file
# is refreshed only when its source changes and files written at run time stay.
function(korva_layout_root src dst)
  file(GLOB_RECURSE files RELATIVE ${src} CONFIGURE_DEPENDS ${src}/*)
  set(outs)
  foreach(f ${files})
    add_custom_command(OUTPUT ${dst}/${f}
      COMMAND ${CMAKE_COMMAND} -E copy ${src}/${f} ${dst}/${f}
      DEPENDS ${src}/${f} VERBATIM)
    list(APPEND outs ${dst}/${f})
  endforeach()
  add_custom_target(korva_root ALL DEPENDS ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dst}/Logs ${dst}/Plugins)
endfunction()
