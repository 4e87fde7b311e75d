# libFuzzer targets for the code that reads outside input. Each target links
# only the sources it exercises, all built with libFuzzer's instrumentation,
# AddressSanitizer and UndefinedBehaviorSanitizer. CTest runs each target for
# ZERITH_FUZZ_SECONDS over its checked-in seed corpus (fuzz/corpus/<target>)
# plus a working corpus in the build tree; `ctest -L fuzz` runs them all.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZERITH_BUILD_FUZZERS needs clang: configure with CXX=clang++")
endif()

set(ZERITH_FUZZ_SECONDS 60 CACHE STRING "Seconds each fuzz target runs under CTest")

set(ZERITH_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

enable_testing()

# zerith_add_fuzzer(<target> SOURCES <code under test>... [LIBRARIES <libs>...])
# builds fuzz/<target>.cpp with the given sources and registers its run.
function(zerith_add_fuzzer target)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZER "" "" "SOURCES;LIBRARIES")
  add_executable(${target} ${CMAKE_SOURCE_DIR}/fuzz/${target}.cpp ${FUZZER_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZERITH_FUZZ_FLAGS} -g -Wall -Wextra)
  target_link_options(${target} PRIVATE ${ZERITH_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE ${FUZZER_LIBRARIES})

  set(work_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${target})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  file(MAKE_DIRECTORY ${work_corpus} ${artifacts})
  # New inputs go to the first corpus folder, so the checked-in seeds stay
  # untouched; a crash or leak leaves its input in fuzz-artifacts/.
  add_test(NAME fuzz_${target}
    COMMAND ${target}
      -max_total_time=${ZERITH_FUZZ_SECONDS}
      -timeout=10
      -rss_limit_mb=2048
      -print_final_stats=1
      -artifact_prefix=${artifacts}/${target}-
      ${work_corpus} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  math(EXPR test_timeout "${ZERITH_FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz TIMEOUT ${test_timeout})
  set_property(GLOBAL APPEND PROPERTY ZERITH_FUZZERS ${target})
endfunction()

zerith_add_fuzzer(base64_decode_fuzzer
  SOURCES ${CMAKE_SOURCE_DIR}/crypto/base64.cpp)
zerith_add_fuzzer(decrypt_token_fuzzer
  SOURCES ${CMAKE_SOURCE_DIR}/crypto/base64.cpp ${CMAKE_SOURCE_DIR}/crypto/session_cipher.cpp
  LIBRARIES OpenSSL::Crypto)
zerith_add_fuzzer(request_head_fuzzer
  SOURCES ${CMAKE_SOURCE_DIR}/proxy/http/request_head.cpp ${CMAKE_SOURCE_DIR}/proxy/http/chunked_decoder.cpp)
zerith_add_fuzzer(answer_head_fuzzer
  SOURCES ${CMAKE_SOURCE_DIR}/proxy/http/answer_head.cpp ${CMAKE_SOURCE_DIR}/proxy/http/request_head.cpp)
zerith_add_fuzzer(backend_list_fuzzer
  SOURCES ${CMAKE_SOURCE_DIR}/gateway/backend_list.cpp)
# The reply parsers share their file with the fetch code, which brings the
# HTTP client, the token store, the route table and the metrics along.
zerith_add_fuzzer(supabase_reply_fuzzer
  SOURCES ${CMAKE_SOURCE_DIR}/access/supabase_sync.cpp ${CMAKE_SOURCE_DIR}/access/address_router.cpp
    ${CMAKE_SOURCE_DIR}/access/token_validator.cpp ${CMAKE_SOURCE_DIR}/common/metrics.cpp
  LIBRARIES zerith::httplib nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Frames through the HTTP/2 glue: the session, its streams and the loop they
# run on.
file(GLOB _zerith_http2_sources ${CMAKE_SOURCE_DIR}/proxy/http2/*.cpp)
zerith_add_fuzzer(http2_frames_fuzzer
  SOURCES ${_zerith_http2_sources} ${CMAKE_SOURCE_DIR}/proxy/net/event_loop.cpp ${CMAKE_SOURCE_DIR}/proxy/net/fiber.cpp
    ${CMAKE_SOURCE_DIR}/proxy/net/channel.cpp ${CMAKE_SOURCE_DIR}/proxy/http/request_head.cpp
    ${CMAKE_SOURCE_DIR}/proxy/http/answer_head.cpp
  LIBRARIES zerith::httplib Boost::context PkgConfig::nghttp2 OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# `cmake --build <dir> --target fuzzers` builds every target above and
# nothing of the gateway library.
get_property(_zerith_fuzzers GLOBAL PROPERTY ZERITH_FUZZERS)
add_custom_target(fuzzers DEPENDS ${_zerith_fuzzers})
