# Build helpers shared by every package directory.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Werror=unused-result)
if(KES_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KES_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KES_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# kes_discover_packages(<top dirs...>): add every directory below the given roots that holds a
# CMakeLists.txt, in a stable order.
function(kes_discover_packages)
  foreach(root IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(d ${l} DIRECTORY)
      add_subdirectory(${d})
    endforeach()
  endforeach()
endfunction()

# kes_package(
#   [NAME target]           default: kes_<directory name>
#   SRCS a.cc b.cc          library sources (header-only when empty)
#   DEPS ...                libraries this package links publicly
#   TESTS a_test.cc ...     one GoogleTest binary <target>_test for the package
#   TEST_DEPS ...           extra libraries of the test binary
#   TEST_POOLING            also run the tests with the pdata pooling gate switched on
#   TEST_LABELS ...)
function(kes_package)
  cmake_parse_arguments(P "TEST_POOLING" "NAME" "SRCS;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  get_filename_component(dirname ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT P_NAME)
    set(P_NAME kes_${dirname})
  endif()
  if(P_SRCS)
    add_library(${P_NAME} STATIC ${P_SRCS})
    target_include_directories(${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()
  # A test source that is named but missing would drop its tests silently: the configuration fails.
  foreach(f IN LISTS P_TESTS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      message(FATAL_ERROR "${P_NAME}: test source ${f} does not exist")
    endif()
  endforeach()
  if(KES_BUILD_TESTS AND P_TESTS)
    set(t ${P_NAME}_test)
    add_executable(${t} ${P_TESTS})
    target_link_libraries(${t} PRIVATE ${P_NAME} ${P_TEST_DEPS} kes_testmain GTest::gmock)
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES LABELS "${P_TEST_LABELS}" TIMEOUT 600)
    if(P_TEST_POOLING)
      add_test(NAME ${t}_pooling COMMAND ${t})
      set_tests_properties(${t}_pooling PROPERTIES
        ENVIRONMENT "KES_TEST_FEATURE_GATES=+pdata.useProtoPooling"
        LABELS "${P_TEST_LABELS}" TIMEOUT 600)
    endif()
  endif()
endfunction()
