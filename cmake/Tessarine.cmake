# Helpers shared by every folder of the project.

# Puts the units of a target into the unity batches of TESS_UNITY_PLAN, the
# plan scripts/unity-check makes: "target unit batch" a line, where the last
# line of a unit holds, and "alone" compiles it alone. Units the plan does
# not name go into batches of CMAKE_UNITY_BUILD_BATCH_SIZE in their order.
function(tess_unity target)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT size)
    set(size 8)
  endif()
  set(planned ${TESS_UNITY_PLAN})
  if(planned)
    list(FILTER planned INCLUDE REGEX "^${target} ")
  endif()
  set(count 0)
  foreach(src ${ARGN})
    if(NOT src MATCHES "\\.(cpp|cc|cxx|c)$")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    set(entry ${planned})
    if(entry)
      string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${rel}")
      list(FILTER entry INCLUDE REGEX "^${target} ${pattern} ")
    endif()
    if(entry)
      list(GET entry -1 last)
      string(REGEX REPLACE "^.* " "" batch "${last}")
      if(batch STREQUAL "alone")
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        continue()
      endif()
      set(group "${target}_p${batch}")
    else()
      math(EXPR batch "${count} / ${size}")
      math(EXPR count "${count} + 1")
      set(group "${target}_d${batch}")
    endif()
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# tess_library(NAME SOURCES... [DEPS libs...])
# One static library per subsystem folder; headers are included from the
# repository root ("platform/files.h", "brenmox/foundation/bmxerrors.h").
function(tess_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a folder whose units are not written yet
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  tess_unity(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(TESSARINE_FUZZ)
    # The coverage libFuzzer needs (counters and the table of their places),
    # without its tracing of every comparison: the libraries' code runs in
    # every sanitizer test, which comparison tracing made a quarter slower.
    # The fuzz targets' own code keeps the full instrumentation.
    target_compile_options(${name} PRIVATE -fsanitize-coverage=inline-8bit-counters,pc-table)
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# What the sources of every test program are compiled with.
function(tess_test_code_options name)
  if(TESSARINE_TEST_CODE_FLAGS)
    target_compile_options(${name} PRIVATE ${TESSARINE_TEST_CODE_FLAGS})
  endif()
  if(TESSARINE_TEST_PCH)
    # One kind of code for all, which the precompiled headers must match:
    # the libraries that Qt's targets reach make their users -fPIC.
    target_compile_options(${name} PRIVATE -fPIC)
  endif()
  # Where tests find their data: compiled in, so that a test program also
  # runs outside CTest.
  target_compile_definitions(${name} PRIVATE
    TESSARINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSARINE_FIXTURES_DIR="${TESSARINE_FIXTURES}")
endfunction()

# GoogleTest and the standard headers most tests include, precompiled once
# with the options of the test sources and reused by every test program
# (TESSARINE_TEST_PCH): parsing them was a large share of each test unit's
# compile.
function(tess_test_pch)
  set(pch tess_test_pch)
  if(TARGET ${pch})
    return()
  endif()
  set(stub "${PROJECT_BINARY_DIR}/${pch}.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// Only the precompiled headers of the test programs are made from here.\n")
  endif()
  # A program like the test programs, compiled as they are.
  add_executable(${pch} "${stub}")
  set_target_properties(${pch} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  tess_test_code_options(${pch})
  target_precompile_headers(${pch} PRIVATE
    <gtest/gtest.h> <algorithm> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <optional> <random> <set> <sstream> <string> <thread> <vector>)
endfunction()

# tess_tests(NAME SOURCES... [DEPS libs...] [TIMEOUT seconds] [SHARDS n])
# A GoogleTest program, run by CTest. Tests find the repository through
# TESSARINE_SOURCE_DIR and the outside test data through
# TESSARINE_FIXTURES_DIR (both compiled in), and run Qt offscreen.
# A long program runs as n CTest tests, each a process that runs every n-th
# of its tests (GoogleTest's sharding), so that it does not hold up the end
# of a run on few cores.
function(tess_tests name)
  if(NOT TESSARINE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1200)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET ${dep} AND NOT dep MATCHES "::")
      return()  # its library has no units yet
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  tess_unity(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  tess_test_code_options(${name})
  if(TESSARINE_TEST_PCH)
    tess_test_pch()
    target_precompile_headers(${name} REUSE_FROM tess_test_pch)
  endif()
  # One CTest test per program (or per shard): the sanitizer start-up of a
  # process costs more than most tests, so a process runs many tests.
  if(ARG_SHARDS GREATER 1)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.${shard} COMMAND ${name})
      set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()

# tess_fuzzer(NAME SOURCE [DEPS libs...])
# A libFuzzer target, built only in the fuzzing configuration. scripts/test
# runs every target named fuzz_* for a short fixed time.
function(tess_fuzzer name)
  if(NOT TESSARINE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET ${dep} AND NOT dep MATCHES "::")
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  tess_unity(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link ${TESSARINE_TEST_CODE_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  add_dependencies(fuzzers ${name})
endfunction()

# tess_bench(NAME SOURCES... [DEPS libs...])
function(tess_bench name)
  if(NOT TESSARINE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# tess_runtime_package(NAME LIBS... [PACKAGE Name] [EXPORTS list] [HEADERS files...])
# A shared runtime package made of whole static libraries, with SONAME
# major 1 (the version of its own interface, raised only when that breaks)
# and its install rules: the library, its public headers under
# include/<package>/, a CMake package config (find_package(<Name>) gives
# the imported target <Name>::<package>) and a pkg-config file
# <package>.pc, all in the install component NAME. PACKAGE defaults to NAME
# without its "rt", capitalised. EXPORTS names a list of the functions the
# package exports (one a line, "#" comments): a linker version script made
# from it keeps every other symbol local.
function(tess_runtime_package name)
  cmake_parse_arguments(ARG "" "PACKAGE;EXPORTS" "HEADERS" ${ARGN})
  set(libs)
  foreach(lib ${ARG_UNPARSED_ARGUMENTS})
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  if(NOT libs)
    return()
  endif()
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_package.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// The package is made of the object files of its layers.\n")
  endif()
  add_library(${name} SHARED "${stub}")
  # Every object of every layer goes in (so every exported class is there);
  # what the layers themselves link, outside the package, is linked as usual.
  set(outside)
  foreach(lib ${libs})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${lib}>)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    foreach(dep ${deps})
      if(dep AND NOT dep IN_LIST libs)
        list(APPEND outside ${dep})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES outside)
  target_link_libraries(${name} PRIVATE ${outside})
  if(NOT TESSARINE_SANITIZE AND NOT TESSARINE_FUZZ)
    # A package must be complete: a symbol left for the loader to find is a
    # unit that was never built. (Sanitizer runtimes live in the program.)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES VERSION 1.0.0 SOVERSION 1)
  if(ARG_EXPORTS)
    tess_version_script(${name} "${ARG_EXPORTS}")
  endif()
  tess_package_install(${name} "${ARG_PACKAGE}" "${ARG_HEADERS}")
endfunction()

# tess_version_script(TARGET LIST)
# Links TARGET with a version script made from LIST (one name a line, "#"
# comments): the names global, everything else local.
function(tess_version_script target list)
  get_filename_component(list "${list}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  file(STRINGS "${list}" lines)
  set(script "{\n  global:\n")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^#")
      string(APPEND script "    ${line};\n")
    endif()
  endforeach()
  string(APPEND script "  local:\n    *;\n};\n")
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(CONFIGURE OUTPUT "${map}" CONTENT "${script}" @ONLY)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()

# tess_package_install(TARGET PACKAGE HEADERS)
# Install rules of a runtime package (see tess_runtime_package).
function(tess_package_install target package headers)
  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)
  string(REGEX REPLACE "rt$" "" lower "${target}")
  if(NOT package)
    string(SUBSTRING "${lower}" 0 1 first)
    string(SUBSTRING "${lower}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    set(package "${first}${rest}")
  endif()
  set(component ${target})
  install(TARGETS ${target}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_COMPONENT ${component})
  if(headers)
    install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lower} COMPONENT ${component})
  endif()

  # Both files find the prefix from where they are installed, so a staged
  # or moved installation works as well as the one it was made for.
  set(configDir "${CMAKE_INSTALL_LIBDIR}/cmake/${package}")
  file(RELATIVE_PATH configToPrefix "/prefix/${configDir}" "/prefix")
  set(soname "lib${target}.so.1")
  set(config "${CMAKE_CURRENT_BINARY_DIR}/${package}Config.cmake")
  file(CONFIGURE OUTPUT "${config}" CONTENT "\
# The ${package} runtime package: the imported target ${package}::${lower}.
get_filename_component(_tess_prefix \"\${CMAKE_CURRENT_LIST_DIR}/${configToPrefix}\" ABSOLUTE)
if(NOT TARGET ${package}::${lower})
  add_library(${package}::${lower} SHARED IMPORTED)
  set_target_properties(${package}::${lower} PROPERTIES
    IMPORTED_LOCATION \"\${_tess_prefix}/${CMAKE_INSTALL_LIBDIR}/${soname}\"
    IMPORTED_SONAME \"${soname}\"
    INTERFACE_INCLUDE_DIRECTORIES \"\${_tess_prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
endif()
unset(_tess_prefix)
" @ONLY)
  write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/${package}ConfigVersion.cmake"
                                   VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
  install(FILES "${config}" "${CMAKE_CURRENT_BINARY_DIR}/${package}ConfigVersion.cmake"
          DESTINATION ${configDir} COMPONENT ${component})

  set(pcDir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH pcToPrefix "/prefix/${pcDir}" "/prefix")
  set(pc "${CMAKE_CURRENT_BINARY_DIR}/${lower}.pc")
  file(CONFIGURE OUTPUT "${pc}" CONTENT "\
prefix=\${pcfiledir}/${pcToPrefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${package}
Description: The ${package} embedded database engine
Version: 1.0.0
Libs: -L\${libdir} -l${target}
Cflags: -I\${includedir}
" @ONLY)
  install(FILES "${pc}" DESTINATION ${pcDir} COMPONENT ${component})
endfunction()
