# Which way the arrows run: the platform knows nothing of the driver, and
# the shared driver library carries no picture codec (pictures reach it
# through the imaging library, loaded at run time).
#
#   cmake -DSOURCE_DIR=... -DLINKS_FILE=... -DCOMMON_ARCHIVE=...
#         -DDELIVERABLES="a;b;..." -P check_layering.cmake
#
# Fails, naming every offence, when
# - a source under platform/ (its test programs aside) includes a header of common/, drv/, lm/, sm/
#   or ui/;
# - zep7k1common, or the BMP reader it stands on, links libpng or libjpeg
#   (LINKS_FILE: their link libraries as the build has them);
# - the common archive refers to a png_ or jpeg_ symbol;
# - a deliverable needs libpng or libjpeg at load time.
cmake_minimum_required(VERSION 3.22)

set(offences "")

file(GLOB_RECURSE sources
  ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/platform/*.cc ${SOURCE_DIR}/platform/*.c
  ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.hpp)
foreach(f ${sources})
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
  # The GDI host's test programs drive the render library through the host
  # and build its device modes: they are the driver's tests, not the
  # platform.
  if(rel MATCHES "^platform/[^/]+/tests/")
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](common|drv|lm|sm|ui)/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
    list(APPEND offences "${rel} includes ${header}")
  endforeach()
endforeach()

if(LINKS_FILE)
  # One line per target; a target's libraries are separated by spaces here,
  # so that a line stays one list element.
  file(READ ${LINKS_FILE} text)
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "\n" ";" links "${text}")
  foreach(line ${links})
    string(TOLOWER "${line}" lower)
    if(lower MATCHES "png|jpeg|jpg")
      list(APPEND offences "link libraries: ${line}")
    endif()
  endforeach()
endif()

if(COMMON_ARCHIVE)
  execute_process(COMMAND nm -u ${COMMON_ARCHIVE} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND offences "nm could not read ${COMMON_ARCHIVE}")
  endif()
  string(REGEX MATCHALL "[ \t](png|jpeg)_[A-Za-z0-9_]+" symbols "${undefined}")
  if(symbols)
    list(REMOVE_DUPLICATES symbols)
    string(REPLACE ";" "," symbols "${symbols}")
    list(APPEND offences "zep7k1common uses${symbols}")
  endif()
endif()

foreach(d ${DELIVERABLES})
  execute_process(COMMAND readelf -d ${d} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND offences "readelf could not read ${d}")
    continue()
  endif()
  string(REGEX MATCHALL "\\[lib(png|jpeg)[^]]*\\]" needed "${dyn}")
  if(needed)
    get_filename_component(name ${d} NAME)
    list(APPEND offences "${name} needs ${needed}")
  endif()
endforeach()

if(offences)
  string(REPLACE ";" "\n  " text "${offences}")
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
list(LENGTH sources n)
message(STATUS "layering holds: ${n} platform sources, common and the deliverables without picture codecs")
