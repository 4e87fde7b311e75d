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
