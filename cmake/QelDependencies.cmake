# Every outside library the packages use, found once, each behind exactly one
# imported target. Packages link these names and never call find_package or
# find_library themselves:
#
#   nlohmann_json::nlohmann_json   JSON (header-only)
#   utf8proc::utf8proc             Unicode normalisation and categories
#   re2::re2                       linear-time regular expressions
#   CURL::libcurl                  HTTP client
#   OpenSSL::Crypto                SHA-256, base64, random bytes
#   Threads::Threads               the platform's thread library
#   GTest::gtest GTest::gmock      GoogleTest and GoogleMock (tests only;
#   GTest::gtest_main ...          qel_add_test_suite links them itself)
#   benchmark::benchmark           Google Benchmark (QEL_BENCHMARKS only)
#
# scripts/install-deps.sh installs the Debian package behind each of them.

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(GTest REQUIRED)
if(QEL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# qel_import_library(<target> HEADER <file> LIBRARY <name>)
# Debian ships no CMake package for these two: find the header and the shared
# library and wrap them in one imported target.
function(qel_import_library target)
  cmake_parse_arguments(ARG "" "HEADER;LIBRARY" "" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "QEL_${ARG_LIBRARY}" var)
  find_path(${var}_INCLUDE_DIR ${ARG_HEADER} REQUIRED)
  find_library(${var}_LIBRARY ${ARG_LIBRARY} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${var}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${${var}_INCLUDE_DIR})
endfunction()

qel_import_library(utf8proc::utf8proc HEADER utf8proc.h LIBRARY utf8proc)
qel_import_library(re2::re2 HEADER re2/re2.h LIBRARY re2)
if(TARGET re2::re2)
  # RE2's headers use std threads; its library needs them at link time.
  set_property(TARGET re2::re2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

# ICU for IDNA (UTS #46) in the HTTP layer's WHATWG URL parser: ICU::uc.
find_package(ICU REQUIRED COMPONENTS uc)

# The interpreter of the tests' Python scripts, by its own path: a version
# manager's shim ahead of it on PATH costs every start of a script up to a
# second of CPU on a busy machine.
find_program(QEL_PYTHON3_ON_PATH python3 REQUIRED)
execute_process(COMMAND "${QEL_PYTHON3_ON_PATH}" -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE QEL_PYTHON3 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_found)
if(NOT python_found EQUAL 0 OR NOT EXISTS "${QEL_PYTHON3}")
  set(QEL_PYTHON3 "${QEL_PYTHON3_ON_PATH}")
endif()
