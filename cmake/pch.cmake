# Precompiled headers. Asio, the JSON library, fmt and the standard library make about
# 200,000 lines of every one of our files; parsed once per kind of target instead, a
# build takes about a third less compiler time. Only system headers go in, so a change of
# our own headers rebuilds no precompiled header.
#
# A precompiled header is valid only for the flags it was made with (-fPIC for libraries
# against -fPIE for programs, the test framework for tests), so there is one host target
# per kind and every target reuses its kind's; -Winvalid-pch, which -Werror turns into an
# error, catches a target whose flags drifted from its host's.
option(KORVEL_PCH "Precompile the common system headers" ON)
# Every program of ours is threaded, and a header made without -pthread (which defines
# _REENTRANT) is refused by the targets that get it from a library's flags.
add_compile_options(-pthread)

set(korvel_pch_headers
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <tuple> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <asio/awaitable.hpp> <asio/buffer.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp> <asio/read.hpp>
  <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp> <asio/write.hpp>
  <asio/experimental/as_tuple.hpp> <asio/experimental/deferred.hpp>
  <asio/experimental/parallel_group.hpp>)

function(korvel_pch_host name type)
  if(NOT KORVEL_PCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;HEADERS" ${ARGN})
  if(type STREQUAL "program")
    add_executable(${name} EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/pch/host_main.cpp")
  else()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp")
  endif()
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads ${A_LIBS})
  target_precompile_headers(${name} PRIVATE ${korvel_pch_headers} ${A_HEADERS})
endfunction()

korvel_pch_host(korvel_pch_library library)
korvel_pch_host(korvel_pch_program program)

# `kind`: library, program, or test (a program with the test framework; its host is
# made where the framework is found).
function(korvel_use_pch target kind)
  if(KORVEL_PCH)
    target_precompile_headers(${target} REUSE_FROM korvel_pch_${kind})
  endif()
endfunction()
