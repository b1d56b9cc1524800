# Installs the Brenmox package into a staging prefix and builds a C program
# against that installation only: once with the flags of pkg-config, once
# through a CMake project with find_package(Brenmox). Each build runs.
#   cmake -DBUILD_DIR=... -DC_COMPILER=... -DSANITIZE_FLAGS=... -DSANITIZE_LINK_FLAGS=... -DWORK_DIR=...
#         -DPROGRAM=... -DPROJECT=... -P check_install.cmake
# Without PROJECT only the pkg-config build is made. With HTML (a file the
# program leaves in its run directory) and XMLLINT, the file must pass
# `xmllint --html`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(stage "${WORK_DIR}/stage")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${stage}" --component brenmoxrt)

# The program is copied out: nothing of the source tree is on any path.
file(COPY "${PROGRAM}" DESTINATION "${WORK_DIR}/src")
get_filename_component(name "${PROGRAM}" NAME)
set(source "${WORK_DIR}/src/${name}")
separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
separate_arguments(sanitizeLink UNIX_COMMAND "${SANITIZE_LINK_FLAGS}")

file(GLOB_RECURSE pcfiles "${stage}/*/brenmox.pc")
list(GET pcfiles 0 pcfile)
get_filename_component(pcdir "${pcfile}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
set(ENV{PKG_CONFIG_LIBDIR} "${pcdir}")
run(pkg-config --cflags --libs brenmox)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(GLOB_RECURSE libraries "${stage}/*/libbrenmoxrt.so")
list(GET libraries 0 library)
get_filename_component(libdir "${library}" DIRECTORY)
# SQLite, the program's model of the query results, comes from the system.
run("${C_COMPILER}" -std=c11 -pedantic -Werror -Wall -Wextra ${sanitize} "${source}" ${flags} -lsqlite3
    ${sanitizeLink} "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/with-pkg-config")
file(MAKE_DIRECTORY "${WORK_DIR}/run1")
run("${WORK_DIR}/with-pkg-config" "${WORK_DIR}/run1")
message(STATUS "pkg-config build: ${run_output}")
if(HTML AND XMLLINT)
  run("${XMLLINT}" --html --noout "${WORK_DIR}/run1/${HTML}")
  message(STATUS "${HTML}: xmllint --html passed")
endif()
if(NOT PROJECT)
  return()
endif()

file(COPY "${PROJECT}/" DESTINATION "${WORK_DIR}/project")
file(COPY "${source}" DESTINATION "${WORK_DIR}/project")
run(${CMAKE_COMMAND} -S "${WORK_DIR}/project" -B "${WORK_DIR}/project-build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${stage}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}" "-DCAPI_EXTRA_LINK=${SANITIZE_LINK_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/project-build")
file(MAKE_DIRECTORY "${WORK_DIR}/run2")
run("${WORK_DIR}/project-build/capi_program" "${WORK_DIR}/run2")
message(STATUS "find_package build: ${run_output}")
