# Third-party libraries from Debian 12 packages (see tools/install-deps.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(boost_stacktrace_backtrace 1.81 CONFIG REQUIRED)
find_program(KES_PROTOC protoc REQUIRED)
find_program(KES_GRPC_CPP_PLUGIN grpc_cpp_plugin)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(Snappy REQUIRED CONFIG)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# cctz and libcsv ship no pkg-config or CMake files.
find_path(KES_CCTZ_INCLUDE cctz/time_zone.h REQUIRED)
find_library(KES_CCTZ_LIB cctz REQUIRED)
add_library(kes_dep_cctz INTERFACE)
target_include_directories(kes_dep_cctz INTERFACE ${KES_CCTZ_INCLUDE})
target_link_libraries(kes_dep_cctz INTERFACE ${KES_CCTZ_LIB})
find_path(KES_CSV_INCLUDE csv.h REQUIRED)
find_library(KES_CSV_LIB csv REQUIRED)
add_library(kes_dep_csv INTERFACE)
target_include_directories(kes_dep_csv INTERFACE ${KES_CSV_INCLUDE})
target_link_libraries(kes_dep_csv INTERFACE ${KES_CSV_LIB})
# The transformation language's parsing converters: simdjson (JSON), expat (the strict XML reader)
# and pugixml (XML trees and XPath 1.0).
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# TLS private keys held in a TPM 2.0 (configtls): the TSS's enhanced system API, the interface
# loader (device, swtpm and mssim interfaces), marshalling and response-code texts.
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-tctildr tss2-mu tss2-rc)

# kes_fast_allocator(<executable>): the collector's allocator. Every request makes many small
# objects on one thread and frees them on another; tcmalloc's per-thread caches serve that without
# the lock traffic, free-list consolidation and heap trimming of glibc's allocator (which gives
# pages back after each large tree only to fault them in again for the next). Builds with a
# sanitizer keep the sanitizer's allocator. core/base/heap.h reads whichever allocator is linked.
function(kes_fast_allocator target)
  if(KES_TCMALLOC AND NOT KES_SANITIZE AND NOT KES_TSAN AND NOT KES_FUZZ)
    target_link_libraries(${target} PRIVATE PkgConfig::TCMALLOC)
  endif()
endfunction()
