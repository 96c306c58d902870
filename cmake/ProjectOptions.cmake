# SPDX-License-Identifier: GPL-3.0-or-later
# Warning and hardening settings as interface targets, so each target opts in
# explicitly and the flags never leak through global variables.

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wformat=2 -Wcast-qual -Wnull-dereference -Wimplicit-fallthrough -Werror)

# Hardening for the shipped programs: PIE, full RELRO, stack protector and
# fortified libc calls. _FORTIFY_SOURCE needs optimisation and fights the
# sanitizers' interceptors, so it is left out of Debug and sanitizer builds.
add_library(program_hardened_code INTERFACE)
target_compile_options(program_hardened_code INTERFACE
  -fPIE -fstack-protector-strong -fstack-clash-protection
  $<$<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:$<BOOL:${RELAY_SANITIZE}>>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
add_library(program_hardening INTERFACE)
target_link_libraries(program_hardening INTERFACE program_hardened_code)
target_link_options(program_hardening INTERFACE -pie -Wl,-z,relro -Wl,-z,now)

add_library(project_sanitizers INTERFACE)
if(RELAY_SANITIZE)
  target_compile_options(project_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(project_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# Everything the project compiles links these.
add_library(project_defaults INTERFACE)
target_link_libraries(project_defaults INTERFACE project_warnings project_sanitizers)

# A shipped program: defaults plus hardening.
function(relay_program target)
  target_link_libraries(${target} PRIVATE project_defaults program_hardening)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# A program's static build (RELAY_BUILD_STATIC), for userlands whose ABI
# has no package of ours: the same code and hardening, glibc linked in,
# and no PIE, for which the cross glibc has no static start file. It is
# built under static/ with the program's own name, and not installed.
function(relay_static_program target name)
  target_link_libraries(${target} PRIVATE project_defaults program_hardened_code)
  target_link_options(${target} PRIVATE -static -no-pie -Wl,-z,relro -Wl,-z,now)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/static")
endfunction()
