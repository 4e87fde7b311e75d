# Finds the libraries the gateway builds on. argparse and cpp-httplib come from
# the system when it ships usable releases, otherwise from .deps/, which
# scripts/fetch-deps.sh fills.
set(ZERITH_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

find_package(argparse 3 CONFIG QUIET)
if(NOT argparse_FOUND)
  find_package(argparse 3 CONFIG REQUIRED
    PATHS ${ZERITH_DEPS_DIR}/argparse/usr/lib/x86_64-linux-gnu/cmake/argparse
    NO_DEFAULT_PATH)
endif()

add_library(zerith_httplib INTERFACE)
add_library(zerith::httplib ALIAS zerith_httplib)
find_package(httplib 0.41 CONFIG QUIET)
if(httplib_FOUND)
  message(STATUS "cpp-httplib ${httplib_VERSION} from the system")
  target_link_libraries(zerith_httplib INTERFACE httplib::httplib)
else()
  set(_httplib_header ${ZERITH_DEPS_DIR}/httplib/httplib.h)
  if(NOT EXISTS ${_httplib_header})
    message(FATAL_ERROR "cpp-httplib 0.41 or newer not found: run scripts/fetch-deps.sh")
  endif()
  file(STRINGS ${_httplib_header} _httplib_version_line REGEX "^#define CPPHTTPLIB_VERSION \"")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" _httplib_version "${_httplib_version_line}")
  if(_httplib_version VERSION_LESS 0.41)
    message(FATAL_ERROR "cpp-httplib ${_httplib_version} in .deps is too old; need 0.41 or newer")
  endif()
  message(STATUS "cpp-httplib ${_httplib_version} from ${ZERITH_DEPS_DIR}/httplib")
  # SYSTEM keeps the library's own warnings out of ours. TLS on, no compression.
  target_include_directories(zerith_httplib SYSTEM INTERFACE ${ZERITH_DEPS_DIR}/httplib)
  target_compile_definitions(zerith_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
endif()
# The library listens with a backlog of 5 unless told otherwise: a burst of
# new connections then overflows the accept queue and some clients see their
# connection reset. 511 is what nginx uses. Its client would add
# "Expect: 100-continue" to every body of 1 KiB or more and wait up to 1 s for
# the instance's "100 Continue"; the gateway forwards what the client sent.
target_compile_definitions(zerith_httplib INTERFACE
  CPPHTTPLIB_LISTEN_BACKLOG=511 CPPHTTPLIB_EXPECT_100_THRESHOLD=0)
