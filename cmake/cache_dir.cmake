# The folder of fetched third-party sources, by the rule scripts/setup.sh follows:
# $KORVEL_CACHE_DIR, else $XDG_CACHE_HOME/korvel, else $HOME/.cache/korvel (an empty
# variable counts as unset). Sets korvel_cache_default; `cmake -P cmake/cache_dir.cmake`
# prints it, so a test can hold the two rules together.
if(NOT "$ENV{KORVEL_CACHE_DIR}" STREQUAL "")
  set(korvel_cache_default "$ENV{KORVEL_CACHE_DIR}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(korvel_cache_default "$ENV{XDG_CACHE_HOME}/korvel")
else()
  set(korvel_cache_default "$ENV{HOME}/.cache/korvel")
endif()

# The version of a pinned package from its pin file (third_party/NAME.pin, lines KEY=VALUE).
function(korvel_pin_value out file key)
  file(STRINGS "${file}" line REGEX "^${key}=")
  string(REPLACE "${key}=" "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${korvel_cache_default}")
endif()
