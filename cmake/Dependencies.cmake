# Finds the libraries the gateway builds on. argparse comes from the system
# when it ships a usable release, otherwise from .deps/, which
# scripts/fetch-deps.sh fills; cpp-httplib always comes from .deps/.
set(ZERITH_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# Boost.Context: the fibers that the event loops run requests in.
find_package(Boost 1.74 REQUIRED COMPONENTS context)
# nghttp2: HTTP/2 framing, HPACK and flow control for the clients that speak it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(nghttp2 REQUIRED IMPORTED_TARGET libnghttp2>=1.52)

find_package(argparse 3 CONFIG QUIET)
if(NOT argparse_FOUND)
  find_package(argparse 3 CONFIG REQUIRED
    PATHS ${ZERITH_DEPS_DIR}/argparse/usr/lib/x86_64-linux-gnu/cmake/argparse
    NO_DEFAULT_PATH)
endif()

# cpp-httplib is one header of 20,000 lines that defines everything inline: a
# file that includes it whole takes about 14 s to compile, nearly all of it
# spent emitting the library's code once more. The header marks where its
# declarations end and its implementation begins, so it is split here as the
# library's own split.py does: every file includes the declarations (about 1 s),
# and the implementation is compiled once, in common/http_library.cpp.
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
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_httplib_header})

set(_httplib_split_dir ${CMAKE_BINARY_DIR}/httplib)
file(READ ${_httplib_header} _httplib_text)
set(_httplib_border "// ----------------------------------------------------------------------------\n")
string(FIND "${_httplib_text}" "${_httplib_border}" _httplib_begin)
string(FIND "${_httplib_text}" "${_httplib_border}" _httplib_end REVERSE)
if(_httplib_begin EQUAL -1 OR _httplib_begin EQUAL _httplib_end)
  message(FATAL_ERROR "${_httplib_header} has no implementation section to split off")
endif()
string(LENGTH "${_httplib_border}" _httplib_border_length)
math(EXPR _httplib_body_begin "${_httplib_begin} + ${_httplib_border_length}")
math(EXPR _httplib_body_length "${_httplib_end} - ${_httplib_body_begin}")
math(EXPR _httplib_tail_begin "${_httplib_end} + ${_httplib_border_length}")
string(SUBSTRING "${_httplib_text}" 0 ${_httplib_begin} _httplib_declarations)
string(SUBSTRING "${_httplib_text}" ${_httplib_body_begin} ${_httplib_body_length} _httplib_body)
string(SUBSTRING "${_httplib_text}" ${_httplib_tail_begin} -1 _httplib_tail)
string(REPLACE "inline " "" _httplib_body "${_httplib_body}")
# Written only when changed, so that a new configure rebuilds nothing.
function(zerith_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()
zerith_write_if_changed(${_httplib_split_dir}/httplib.h "${_httplib_declarations}${_httplib_tail}")
zerith_write_if_changed(${_httplib_split_dir}/httplib.cc
  "#include \"httplib.h\"\nnamespace httplib {\n${_httplib_body}} // namespace httplib\n")
unset(_httplib_text)
unset(_httplib_body)
unset(_httplib_declarations)

add_library(zerith_httplib STATIC ${CMAKE_SOURCE_DIR}/common/http_library.cpp)
add_library(zerith::httplib ALIAS zerith_httplib)
# SYSTEM keeps the library's own warnings out of ours. TLS on, no compression.
target_include_directories(zerith_httplib SYSTEM PUBLIC ${_httplib_split_dir})
target_include_directories(zerith_httplib PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(zerith_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(zerith_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
# The library listens with a backlog of 5 unless told otherwise: a burst of
# new connections then overflows the accept queue and some clients see their
# connection reset. 511 is what nginx uses. Its client would add
# "Expect: 100-continue" to every body of 1 KiB or more and wait up to 1 s for
# the instance's "100 Continue"; the gateway forwards what the client sent.
target_compile_definitions(zerith_httplib PUBLIC
  CPPHTTPLIB_LISTEN_BACKLOG=511 CPPHTTPLIB_EXPECT_100_THRESHOLD=0)
