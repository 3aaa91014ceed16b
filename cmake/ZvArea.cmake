# zv_area(<name> [EXCLUDE <regex>] DEPS <targets...>)
# One static library per area: every .cpp below src/<name>/ (tests live under
# tests/<name>/ and are picked up by tests/CMakeLists.txt).
function(zv_area name)
  cmake_parse_arguments(A "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  # A package built into a target of its own (EXCLUDE: a regular expression
  # over the paths) stays out of the area's library.
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/area_${name}_empty.cpp)
    file(WRITE ${stub} "// area ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(zv_${name} STATIC ${srcs})
  target_include_directories(zv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zv_${name} PUBLIC ${A_DEPS})
endfunction()
