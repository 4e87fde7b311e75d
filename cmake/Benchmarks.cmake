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

# The two ways of waiting for an instance, threads that block and readiness,
# in one small forwarding model (bench/instance_wait.py runs it). It links the
# gateway's worker pool, its growth rule and head scanner, not the HTTP library.
add_executable(instance_wait_model
  ${CMAKE_SOURCE_DIR}/bench/instance_wait_model.cpp
  ${CMAKE_SOURCE_DIR}/proxy/instance_connection.cpp
  ${CMAKE_SOURCE_DIR}/proxy/instance_watchdog.cpp
  ${CMAKE_SOURCE_DIR}/proxy/loop_growth.cpp
  ${CMAKE_SOURCE_DIR}/proxy/request_head.cpp
  ${CMAKE_SOURCE_DIR}/proxy/worker_pool.cpp)
target_include_directories(instance_wait_model PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(instance_wait_model PRIVATE -Wall -Wextra)
target_link_libraries(instance_wait_model PRIVATE Threads::Threads)

# Preloaded into the gateway when bench/proxy/run.sh runs with PROCESSORS=N:
# the processor count follows the affinity the benchmark pins it to.
add_library(processor_count MODULE ${CMAKE_SOURCE_DIR}/bench/processor_count.cpp)
target_compile_options(processor_count PRIVATE -Wall -Wextra)
target_link_libraries(processor_count PRIVATE ${CMAKE_DL_LIBS})
