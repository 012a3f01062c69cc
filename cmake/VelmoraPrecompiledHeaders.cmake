# Precompiled headers for the translation units that include Boost.Asio.
#
# Parsing Asio, the runtime built on it, the generated envelope and GoogleTest costs seconds per
# translation unit. Two precompiled headers hold them, each built once per build folder by a target of
# its own and reused by every target of its kind (the flags match: warnings, sanitizers and -pthread
# are set for the whole folder):
#   library  Asio, the runtime headers of VelmoraCore and the envelope, for the modules from
#            VelmoraTransport up and the test support library (position-independent code);
#   tests    the same and GoogleTest, for the test suites of those modules (position-independent
#            executables).
# A translation unit gets one only when it already reaches Boost.Asio through its includes, and only
# in a target that links VelmoraProtocol. Codecs and other Asio-free units compile exactly as before:
# a precompiled header would add Asio to them, slowing them down and hiding a missing include. Which
# units reach Asio is found by following the project's own #include lines when CMake configures;
# re-run it after adding or removing an Asio include (a unit that newly reaches Asio only builds
# slower until then).
#
# A target whose flags differ from its kind's (a -D that the precompiled headers look at, -fno-pic)
# cannot reuse the header: GCC says "not used because ..." and -Werror stops the build. Give such a
# target the flags of the others or build it with -DVELMORA_PCH=OFF, which turns every one off.

option(VELMORA_PCH "Precompile Boost.Asio, the runtime, the envelope and GoogleTest for the units that use them" ON)

set(VELMORA_PCH_library
  <boost/asio/io_context.hpp>
  <VelmoraCore/Async.h>
  <VelmoraCore/Task.h>
  <VelmoraCore/Actor.h>
  <VelmoraCore/Sleeper.h>
  <VelmoraProtocol/Envelope.h>)
set(VELMORA_PCH_tests ${VELMORA_PCH_library} <gtest/gtest.h>)

# Whether `file` includes a Boost.Asio header, directly or through the project's own headers (looked
# up beside the file, under Sources/ and under Tests/). Answers are kept for the whole configure run.
function(_velmora_reaches_asio file out)
  get_property(known GLOBAL PROPERTY "VELMORA_ASIO:${file}" SET)
  if(known)
    get_property(answer GLOBAL PROPERTY "VELMORA_ASIO:${file}")
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "VELMORA_ASIO:${file}" FALSE) # an include cycle ends here
  set(answer FALSE)
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    if(line MATCHES "<boost/asio[/.]")
      set(answer TRUE)
    elseif(line MATCHES "\"([^\"]+)\"")
      set(name ${CMAKE_MATCH_1})
      foreach(base ${dir} ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_SOURCE_DIR}/Tests)
        if(EXISTS ${base}/${name})
          _velmora_reaches_asio(${base}/${name} answer)
          break()
        endif()
      endforeach()
    endif()
    if(answer)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "VELMORA_ASIO:${file}" ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# Whether `target` links `wanted`, directly or through the targets it links.
function(_velmora_links target wanted out)
  set(queue ${target})
  set(seen "")
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND queue ${link})
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The target that builds one kind of precompiled header: a library for the library kind, a program for
# the tests kind, so that it is compiled as position-independent code or executable like its users.
function(_velmora_pch_host kind)
  set(host VelmoraPCH_${kind})
  if(TARGET ${host})
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/${host}.cpp)
  if(kind STREQUAL "tests")
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Builds the precompiled header of the test suites.\nint main() { return 0; }\n")
    add_executable(${host} EXCLUDE_FROM_ALL ${stub})
    target_link_libraries(${host} PRIVATE GTest::gtest)
  else()
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Builds the precompiled header of the modules; holds no code.\n")
    add_library(${host} OBJECT EXCLUDE_FROM_ALL ${stub})
  endif()
  target_include_directories(${host} PRIVATE ${PROJECT_SOURCE_DIR}/Sources)
  target_compile_options(${host} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${host} PRIVATE VelmoraProtocolMessages Boost::headers)
  target_precompile_headers(${host} PRIVATE ${VELMORA_PCH_${kind}})
endfunction()

# velmora_precompile(Target)
# Gives the Asio units of a module or test suite the precompiled header of its kind; its other units,
# and every unit of a target below VelmoraProtocol, skip it.
function(velmora_precompile target)
  if(NOT VELMORA_PCH)
    return()
  endif()
  _velmora_links(${target} VelmoraProtocol links_protocol)
  if(NOT links_protocol)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind tests)
  else()
    set(kind library)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(any FALSE)
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    set(reaches FALSE)
    if(source MATCHES "\\.(cpp|cc)$") # C units of a suite never get the C++ header
      _velmora_reaches_asio(${path} reaches)
    endif()
    if(reaches)
      set(any TRUE)
    else()
      set_source_files_properties(${path} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(any)
    _velmora_pch_host(${kind})
    target_precompile_headers(${target} REUSE_FROM VelmoraPCH_${kind})
  endif()
endfunction()
