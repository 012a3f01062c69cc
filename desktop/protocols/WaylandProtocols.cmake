# The clipboard bridge speaks the two Wayland data-control protocols. Debian 12's wayland-protocols
# ships neither, so their XML is kept next to this file and turned into C by wayland-scanner at build
# time, in a small library of its own (generated code is not held to the project's warnings).
pkg_check_modules(VELMORA_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
find_program(VELMORA_WAYLAND_SCANNER wayland-scanner REQUIRED)

set(protocols_out ${CMAKE_CURRENT_BINARY_DIR}/protocols)
file(MAKE_DIRECTORY ${protocols_out})
set(protocol_files)
foreach(protocol ext-data-control-v1 wlr-data-control-unstable-v1)
  set(xml ${CMAKE_CURRENT_LIST_DIR}/${protocol}.xml)
  set(header ${protocols_out}/${protocol}-client-protocol.h)
  set(code ${protocols_out}/${protocol}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${VELMORA_WAYLAND_SCANNER} client-header ${xml} ${header}
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${code}
    COMMAND ${VELMORA_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  list(APPEND protocol_files ${header} ${code})
endforeach()

add_library(velmora-desktop-protocols STATIC ${protocol_files})
target_include_directories(velmora-desktop-protocols PUBLIC ${protocols_out})
target_link_libraries(velmora-desktop-protocols PUBLIC PkgConfig::VELMORA_WAYLAND_CLIENT)
set_target_properties(velmora-desktop-protocols PROPERTIES AUTOMOC OFF)
