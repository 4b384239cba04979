# A static library made of every source in the given folders (non-recursive), so that
# adding a file needs no CMake edit.
function(korvel_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB s CONFIGURE_DEPENDS "${d}/*.cpp" "${d}/*.c")
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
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
