# Google Benchmark programs. They link only the code they measure, built with
# the configured build type (`make bench` uses Release).
find_package(benchmark REQUIRED)

add_executable(cipher_bench
  ${CMAKE_SOURCE_DIR}/bench/cipher_bench.cpp
  ${CMAKE_SOURCE_DIR}/crypto/base64.cpp
  ${CMAKE_SOURCE_DIR}/crypto/session_cipher.cpp)
target_include_directories(cipher_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(cipher_bench PRIVATE -Wall -Wextra)
target_link_libraries(cipher_bench PRIVATE benchmark::benchmark OpenSSL::Crypto)

# The Supabase loads at size, against PostgreSQL through the test suite's REST
# stand-in (needs the test support library, built unless both the tests and
# the demo are switched off).
if(TARGET zerith_test_support)
  add_executable(sync_bench ${CMAKE_SOURCE_DIR}/bench/sync_bench.cpp)
  target_compile_options(sync_bench PRIVATE -Wall -Wextra)
  target_link_libraries(sync_bench PRIVATE zerith_test_support)
endif()

# The gateway's event loop beside Boost.Asio, libevent and libuv doing the same
# relay (docs/research/event-loop-choice.md). Asio comes with Boost's headers;
# the program is built only where libuv and libevent are found.
pkg_check_modules(loop_choice_libuv QUIET IMPORTED_TARGET libuv)
pkg_check_modules(loop_choice_libevent QUIET IMPORTED_TARGET libevent)
if(loop_choice_libuv_FOUND AND loop_choice_libevent_FOUND)
  add_executable(loop_choice_bench
    ${CMAKE_SOURCE_DIR}/bench/research/loop_choice.cpp
    ${CMAKE_SOURCE_DIR}/proxy/net/event_loop.cpp
    ${CMAKE_SOURCE_DIR}/proxy/net/fiber.cpp
    ${CMAKE_SOURCE_DIR}/proxy/net/channel.cpp)
  target_include_directories(loop_choice_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(loop_choice_bench PRIVATE -Wall -Wextra)
  target_link_libraries(loop_choice_bench PRIVATE Boost::context OpenSSL::SSL PkgConfig::loop_choice_libuv
    PkgConfig::loop_choice_libevent Threads::Threads)
else()
  message(STATUS "loop_choice_bench not built: it needs libuv and libevent (scripts/install-deps.sh bench)")
endif()
