# Shared build rules: warnings, sanitizers and the one-call helpers every module, test suite,
# benchmark and fuzz target uses.

# -Wnon-virtual-dtor and -Wsuggest-override are for C++ only: a suite may hold a C unit that checks a
# C interface.
set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wshadow -Wimplicit-fallthrough
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# Linking: lld where it is installed (scripts/install-deps installs it), faster than GNU ld on the
# test programs, each of which links most of the stack; the debug sections of every program and
# shared library are compressed (zlib), a large part of their size even with line tables only, and
# debuggers and the sanitizers' symbolizer read them as they are. Static libraries are thin
# archives: lists of the object files beside them, not a second copy of each.
find_program(VELMORA_LLD NAMES ld.lld)
if(VELMORA_LLD)
  add_link_options(-fuse-ld=lld)
else()
  message(STATUS "ld.lld not found: linking with the compiler's default linker")
endif()
add_link_options(-Wl,--compress-debug-sections=zlib)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Every unit compiles with -pthread (it only defines _REENTRANT on Linux), as the Avahi, GLib and
# PipeWire flags of the Linux adapters already ask, so that all units of a build folder share one
# precompiled header (see VelmoraPrecompiledHeaders.cmake).
add_compile_options(-pthread)

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELMORA_SANITIZE})
  if(VELMORA_SANITIZE MATCHES undefined)
    # -fsanitize=undefined leaves out float-cast-overflow: a NaN or out-of-range double converted to an
    # integer would pass unseen, and the guards before every such conversion would go untested.
    add_compile_options(-fsanitize=float-cast-overflow)
    add_link_options(-fsanitize=float-cast-overflow)
  endif()
  # The sanitizers' instrumentation makes GCC 12 report values held in coroutine frames (an optional
  # vector, say) as maybe uninitialized; the plain build keeps that warning as an error.
  add_compile_options(-Wno-maybe-uninitialized)
  if(VELMORA_SANITIZE MATCHES thread)
    # ThreadSanitizer does not model std::atomic_thread_fence. Asio's reference counts (the shared
    # executors behind every strand handle, among others) release with a decrement and then
    # acquire with a fence, so every last release on another thread would be reported as a race
    # with the delete. Without std::atomic Asio counts with acquire-release read-modify-writes,
    # which the sanitizer understands; the code under test is the same.
    add_compile_options(-Wno-tsan)
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected from clang unless the concepts level is raised; clang 16
  # supports everything <expected> needs.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
if(ENABLE_FUZZING)
  # Undefined behaviour found while fuzzing must end the run as a crash would, not be printed and
  # passed over.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/VelmoraPrecompiledHeaders.cmake)

# The sanitizer folders build each module as a shared library: their test programs, each of which
# links most of the stack, then hold only their own units instead of a copy of every module. Under
# AddressSanitizer + UBSan the copies were most of the folder (a test program of 580 MB, most of it
# the sanitizers' data and its relocations, for 60 MB of code). The plain folder links them
# statically, as the programs it builds are shipped.
option(VELMORA_SHARED_MODULES "Build the modules as shared libraries (for the sanitizer folders)" OFF)
if(VELMORA_SHARED_MODULES)
  set(VELMORA_MODULE_KIND SHARED)
else()
  set(VELMORA_MODULE_KIND STATIC)
endif()

# velmora_module_library(Name SOURCES...)
# A module's library: shared or static as the folder builds modules. A shared one is compiled with the
# same flags as a static one (no <Name>_EXPORTS definition), so both share the compiler cache and the
# precompiled headers.
function(velmora_module_library name)
  add_library(${name} ${VELMORA_MODULE_KIND} ${ARGN})
  if(VELMORA_SHARED_MODULES)
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
  endif()
endfunction()

# velmora_add_module(Name [STATIC] [SOURCES ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library named after its folder (static, or shared in the sanitizer folders; STATIC: always
# static); every .cpp of the folder is part of it unless SOURCES names them. Headers are included
# as "Name/Header.h".
function(velmora_add_module name)
  cmake_parse_arguments(ARG "STATIC" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(ARG_STATIC)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    velmora_module_library(${name} ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  velmora_share_imports(${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  velmora_precompile(${name})
endfunction()

# velmora_share_imports(Library ...)
# Where the modules are shared libraries, the C interface's library links what every module links
# (see Sources/VelmoraCAPI): an outside library that a module's folder found for itself is made
# visible from there too. Called in the folder that found it.
function(velmora_share_imports)
  if(NOT VELMORA_SHARED_MODULES)
    return()
  endif()
  foreach(lib ${ARGN})
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(global ${lib} IMPORTED_GLOBAL)
      get_target_property(found_in ${lib} BINARY_DIR)
      if(imported AND NOT global AND found_in STREQUAL CMAKE_CURRENT_BINARY_DIR)
        set_target_properties(${lib} PROPERTIES IMPORTED_GLOBAL TRUE)
      endif()
    endif()
  endforeach()
endfunction()

# velmora_label_targets(Target LABEL ...)
# Puts a test executable under the build target of each of its CTest labels, tests-<label>
# (tests-unit, tests-tsan, tests-integration, ...), so that a build folder which runs only some
# labels builds only what they run: `cmake --build DIR --target tests-tsan`.
function(velmora_label_targets target)
  foreach(label ${ARGN})
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${target})
  endforeach()
endfunction()

# velmora_discover_tests(Target TIMEOUT seconds LABELS label ...)
# Makes each GoogleTest case of the executable a CTest test with every one of the labels, and puts
# the executable under each label's build target.
function(velmora_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT;SERIAL" "LABELS" ${ARGN})
  list(GET ARG_LABELS 0 first)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${first} TIMEOUT ${ARG_TIMEOUT})
  velmora_label_targets(${target} ${ARG_LABELS})
  if(ARG_SERIAL)
    # Tests that judge a stream played in real time run with no other test beside them: on a machine
    # that the rest of the suite keeps busy they would too often have nothing to judge.
    set(serial_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_serial.cmake)
    file(WRITE ${serial_file} "foreach(test IN LISTS ${target}_TESTS)\n"
      "  if(test MATCHES \"${ARG_SERIAL}\")\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)\n"
      "  endif()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${serial_file})
  endif()
  list(LENGTH ARG_LABELS count)
  if(count GREATER 1)
    # Test discovery flattens a list-valued LABELS property, so the whole list is set once the
    # discovered tests are known (their list is <target>_TESTS).
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_file} "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# velmora_add_test_suite(Name LIBS ... [SOURCES ...] [LABELS ...] [TIMEOUT s] [SERIAL regex])
# One GoogleTest executable per folder under Tests/; every test case becomes a CTest test. The test
# cases whose names match SERIAL run alone (RUN_SERIAL).
function(velmora_add_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SERIAL" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return() # a suite folder whose tests are not written yet
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # A suite gets no definition that holds a path of the checkout: it would differ in every clone, and
  # ccache could then never reuse the suite's units from one CI checkout to the next.
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  velmora_discover_tests(${name} TIMEOUT ${ARG_TIMEOUT} SERIAL "${ARG_SERIAL}" LABELS unit ${ARG_LABELS})
  velmora_precompile(${name})
endfunction()

# velmora_add_benchmark(Name SOURCES ... LIBS ...)
function(velmora_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# velmora_add_fuzzer(Name SOURCES ... [UNITS Module/Unit.cpp ...] LIBS ...)
# A libFuzzer executable; its seed corpus lives in Fuzz/corpus/<Name>/.
# A decoder that lives in a module above the transport (whose dependencies reach the session, the
# TLS layer or the whole desktop client) is compiled into the fuzz target from its UNITS, paths under
# Sources/, instead of linking its module: the fuzz folder then compiles what the decoders use, not
# every module those modules depend on. LIBS are the low modules (VelmoraProtocol, VelmoraCrypto) and
# the outside libraries the units use. A unit that starts calling code of a unit not listed shows as
# an undefined symbol when the fuzz folder links: list that unit too.
function(velmora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;UNITS;LIBS" ${ARGN})
  list(TRANSFORM ARG_UNITS PREPEND ${PROJECT_SOURCE_DIR}/Sources/)
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNITS})
  if(ARG_UNITS)
    # The module's units keep the warnings they have in their module.
    set_source_files_properties(${ARG_UNITS} PROPERTIES COMPILE_OPTIONS "${VELMORA_WARNINGS}")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZERS ${name})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers) # every fuzz target and only what they link
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
