# Installs the build into a fresh prefix and uses it as a user would: checks
# the installed files and their run paths, builds the README's example
# program with pkg-config and a small program with find_package(quilmar),
# and runs both and the installed tool on the simulated rig.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=...
#       -DREADELF=... -DPKG_CONFIG=... -DGENERATOR=... [-DSANITIZE=...] -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(R "" "OUTPUT;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${R_COMMAND}\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: expected to match '${pattern}', got:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# ---- the installed files ------------------------------------------------------
foreach(f bin/quilmar include/quilmarapi.h include/quilmarapi_version.h include/qsim_control.h lib/libquilmarapi.so.1.20 lib/libFpgaManager.so
          lib/pkgconfig/quilmar.pc lib/cmake/quilmar/quilmarConfig.cmake lib/cmake/quilmar/quilmarConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(link_target "libquilmarapi.so.1;libquilmarapi.so.1.20" "libquilmarapi.so;libquilmarapi.so.1")
  list(GET link_target 0 link)
  list(GET link_target 1 target)
  file(READ_SYMLINK ${prefix}/lib/${link} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "lib/${link} points to '${points_to}', not ${target}")
  endif()
endforeach()
run(COMMAND ${READELF} -d ${prefix}/lib/libquilmarapi.so.1.20 OUTPUT dynamic)
expect("${dynamic}" "Library soname: \\[libquilmarapi\\.so\\.1\\]" "soname")
# Run paths: relative to the file itself, or none.
foreach(f bin/quilmar lib/libquilmarapi.so.1.20 lib/libFpgaManager.so)
  run(COMMAND ${READELF} -d ${prefix}/${f} OUTPUT dynamic)
  string(REGEX MATCHALL "(RPATH|RUNPATH)[^\n]*\\[[^]\n]*\\]" paths "${dynamic}")
  foreach(p IN LISTS paths)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" p "${p}")
    string(REPLACE ":" ";" p "${p}")
    foreach(entry IN LISTS p)
      if(NOT entry MATCHES "^\\$ORIGIN")
        message(FATAL_ERROR "${f} has the run path ${entry}")
      endif()
    endforeach()
  endforeach()
endforeach()

set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE})
endif()

# ---- the installed tool finds its library by itself ----------------------------
run(COMMAND ${CMAKE_COMMAND} -E env --unset=QSIM_RIG --unset=LD_LIBRARY_PATH ${prefix}/bin/quilmar scan OUTPUT out)
expect("${out}" "base station in slot 2\n" "installed tool")

# ---- the installed Python package, from a copy of the prefix ---------------------
# The copy holds everything a user gets: the package must come from there,
# with the library beside it, whatever the source tree holds.
set(copied ${WORK_DIR}/copied)
file(COPY ${prefix}/ DESTINATION ${copied})
set(package_dir ${copied}/lib/python3/dist-packages)
if(NOT EXISTS ${package_dir}/quilmar/__main__.py OR NOT EXISTS ${package_dir}/quilmar/neo.py)
  message(FATAL_ERROR "the Python package is not installed in lib/python3/dist-packages")
endif()
set(py_env ${CMAKE_COMMAND} -E env --unset=QSIM_RIG --unset=LD_LIBRARY_PATH --unset=PYTHONPATH
    --unset=QUILMAR_PYTHON_DIR --unset=QUILMAR_LIBRARY --unset=QUILMAR_PYTHON)
# Python loads a library built with AddressSanitizer only when the sanitizer's
# runtime comes first; the interpreter's own allocations are not ours to check
# for leaks.
if(SANITIZE MATCHES "address")
  execute_process(COMMAND ${C_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE asan_runtime
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND py_env LD_PRELOAD=${asan_runtime} ASAN_OPTIONS=detect_leaks=0)
endif()
run(COMMAND ${py_env} PYTHONPATH=${package_dir} /usr/bin/python3 -c
    "import quilmar, quilmar.neo\nprint(quilmar.__file__)\nprint(quilmar.lib()._dll._name)"
    OUTPUT out)
expect("${out}" "^${package_dir}/quilmar/__init__.py\n${copied}/lib/libquilmarapi.so" "installed package")
run(COMMAND ${py_env} PYTHONPATH=${package_dir} /usr/bin/python3 -m quilmar plot --help OUTPUT out)
expect("${out}" "--seconds" "python3 -m quilmar")
# record --plot from the copied tool: an interpreter that notes where the
# tool told it to look for the package.
file(WRITE ${WORK_DIR}/python_wrapper.sh "#!/bin/sh\necho \"$PYTHONPATH\" > ${WORK_DIR}/pythonpath.txt\nexec /usr/bin/python3 \"$@\"\n")
file(CHMOD ${WORK_DIR}/python_wrapper.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
run(COMMAND ${py_env} QUILMAR_PYTHON=${WORK_DIR}/python_wrapper.sh ${copied}/bin/quilmar record --slot 2 --ports 1
            --seconds 0.3 --out ${WORK_DIR}/plotted.bin --plot OUTPUT out)
if(NOT EXISTS ${WORK_DIR}/plotted.bin.png)
  message(FATAL_ERROR "record --plot drew no picture:\n${out}")
endif()
file(READ ${WORK_DIR}/pythonpath.txt pythonpath)
expect("${pythonpath}" "^${package_dir}(:|\n)" "the package record --plot uses")

# ---- the README's example through pkg-config ------------------------------------
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCH "<!-- example program -->\n```c\n(.*)" example "${readme}")
string(FIND "${CMAKE_MATCH_1}" "```" end)
if(end LESS 0)
  message(FATAL_ERROR "README.md holds no example program after '<!-- example program -->'")
endif()
string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${end} example)
file(WRITE ${WORK_DIR}/readme_example.c "${example}")
run(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs quilmar
    OUTPUT flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# Linked with the run path the README gives, the program runs without
# LD_LIBRARY_PATH.
run(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --variable=libdir quilmar
    OUTPUT libdir)
string(STRIP "${libdir}" libdir)
run(COMMAND ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize_flags} readme_example.c ${flags}
            -Wl,-rpath,${libdir} -o readme_example)
run(COMMAND ${CMAKE_COMMAND} -E env --unset=QSIM_RIG --unset=LD_LIBRARY_PATH ${WORK_DIR}/readme_example OUTPUT out)
expect("${out}" "read [1-9][0-9]* electrode data blocks" "README example")
expect("${out}" "AP frame at timestamp [0-9]+, channels 0-3: -?[0-9]+ -?[0-9]+ -?[0-9]+ -?[0-9]+" "README example")

# ---- a program through find_package(quilmar) -------------------------------------
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/consumer -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
            "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(COMMAND ${CMAKE_COMMAND} -E env --unset=QSIM_RIG ${WORK_DIR}/consumer/consumer OUTPUT out)
expect("${out}" "interface 1\\.20, header 1\\.20, package 1\\.20: base station in slot 2 at 34\\.5 C" "find_package program")
message(STATUS "installed, built and ran against ${prefix}")
