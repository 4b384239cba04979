# A library made of every source in the given folders (non-recursive), so that adding a
# file needs no CMake edit; static, or shared where KORVEL_SHARED is on.
function(korvel_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB s CONFIGURE_DEPENDS "${d}/*.cpp" "${d}/*.c")
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    if(KORVEL_SHARED)
      add_library(${name} SHARED ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
    set(vis PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(${name} ${vis} "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} ${vis} ${A_DEPS})
endfunction()

# A feature library: every source of the calling folder, on top of the link kernel.
# Its name joins the global list that the host's composition root links.
function(korvel_feature name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  korvel_library(korvel_feature_${name} DIRS "${CMAKE_CURRENT_SOURCE_DIR}" DEPS korvel_link ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KORVEL_FEATURE_TARGETS korvel_feature_${name})
endfunction()

# The file name the loader opens for the library `name` (lib<name>.so.<major>), for code
# that opens it on first use: the file the link would take, with the major version of the
# file it points to, so the headers compiled against and the library opened agree.
function(korvel_soname var name)
  find_library(KORVEL_LIB_${name} NAMES ${name} REQUIRED)
  file(REAL_PATH "${KORVEL_LIB_${name}}" real)
  get_filename_component(file "${real}" NAME)
  if(NOT file MATCHES "^(lib.+\\.so\\.[0-9]+)")
    message(FATAL_ERROR "no versioned file name for ${name}: ${real}")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
