# The library's layers, checked over the #include lines of api/**: a folder of
# api/ includes only its own headers and those of the folders below it.
# cmake -DSOURCE_DIR=<tree> -P check_layers.cmake; fails, naming each
# offending line, when a file includes a folder that is not below its own, or
# when api/ holds a folder this list does not place.
#
# The allowed directions, bottom to top. Folders on one line are side by side:
# neither includes the other.
set(layers
  "frame"
  "bus"
  "stream"
  "basestation"
  "flash headstage"
  "probe"
  "selftest hstest")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: SOURCE_DIR is not set")
endif()

set(level 0)
foreach(line IN LISTS layers)
  string(REPLACE " " ";" folders "${line}")
  foreach(folder IN LISTS folders)
    set(level_of_${folder} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

set(faults "")
file(GLOB entries RELATIVE "${SOURCE_DIR}/api" "${SOURCE_DIR}/api/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${SOURCE_DIR}/api/${entry}" AND NOT DEFINED level_of_${entry})
    string(APPEND faults "api/${entry}/ is in no layer of the check\n")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/api" "${SOURCE_DIR}/api/*.h" "${SOURCE_DIR}/api/*.cpp")
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "check_layers.cmake: no sources under ${SOURCE_DIR}/api")
endif()
foreach(file IN LISTS files)
  # A file of api/ itself (the register map, the platform contract) sits
  # below every folder.
  if(file MATCHES "^([^/]+)/")
    set(own "${CMAKE_MATCH_1}")
    set(own_level "${level_of_${own}}")
  else()
    set(own "api/")
    set(own_level -1)
  endif()
  if(own_level STREQUAL "")
    continue()  # reported above
  endif()
  file(STRINGS "${SOURCE_DIR}/api/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z_]+/")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z_]+)/.*" "\\1" target "${include}")
    if(target STREQUAL own OR NOT IS_DIRECTORY "${SOURCE_DIR}/api/${target}")
      continue()
    endif()
    set(target_level "${level_of_${target}}")
    if(target_level STREQUAL "")
      continue()  # reported above
    endif()
    if(NOT target_level LESS own_level)
      string(STRIP "${include}" include)
      string(APPEND faults "api/${file}: ${include}: ${own} may not include ${target} (not below it)\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "Layer check failed")
endif()
message(STATUS "Layer check: ${count} files, every include goes down")
