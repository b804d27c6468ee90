# Shared build settings and the helpers every module uses.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# GCC takes Asio's coroutine frames, which come from ::operator new and go
# back through the frame's own operator delete (which ends in ::operator
# delete), for a mismatched pair. The sanitizer build checks real
# mismatches at run time.
add_compile_options(-Wno-mismatched-new-delete)
# Coroutine frames and handlers come from Asio's per-thread recycling
# cache; its default of two blocks per kind is too few for a proxy that has
# a dozen small frames alive per request. What the cache cannot serve Asio
# takes from aligned_alloc, which glibc never serves from its per-thread
# cache (each call takes the slow path, and the block freed later crowds
# out that cache); with aligned allocation off Asio uses operator new,
# whose alignment is all it asks for. Every translation unit must agree.
add_compile_definitions(
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  BOOST_ASIO_DISABLE_BOOST_ALIGN
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_DISABLE_BOOST_BIND
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  BOOST_ASIO_DISABLE_BOOST_REGEX)

if(KESTRO_SANITIZE)
  add_compile_options(-fsanitize=${KESTRO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KESTRO_SANITIZE})
  # Instrumented test executables run to 200 MB each, most of it debug
  # information; compressed, a whole sanitizer build takes a quarter less
  # disk.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# kestro_module(NAME SOURCES a.cpp ... DEPS lib ...)
# One static library per module; headers sit beside the sources and are
# included by their path below src/ ("platform/log/log.h").
function(kestro_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestro_test(NAME SOURCES a_test.cpp ... DEPS lib ... [LABELS l ...])
function(kestro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# kestro_module_glob(NAME DEPS lib ...)
# A module made of every .cpp in its folder (not below it). A folder with no
# sources yet gives an interface library, so that dependants still link.
function(kestro_module_glob name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestro_asio_pch(NAME)
# Asio's headers, precompiled once in kestro_asio and used by every module
# that includes them: one precompiled header of about 140 MB per build
# instead of one per module, and one compile of it.
function(kestro_asio_pch name)
  if(name STREQUAL "kestro_asio")
    target_precompile_headers(${name} PRIVATE <boost/asio.hpp>)
  else()
    target_precompile_headers(${name} REUSE_FROM kestro_asio)
  endif()
endfunction()
