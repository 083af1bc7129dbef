# ks_add_probe_module(NAME VERSION a.b.c.d OUTPUT_DIR dir)
#
# Builds the bank CSP package's version probe as <dir>/Kessavic.so, a module
# whose version resource says a.b.c.d. NAME is the CMake target.
include_guard(GLOBAL)

function(ks_add_probe_module name)
  set(control_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../control)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VERSION;OUTPUT_DIR" "")
  if(NOT ARG_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "ks_add_probe_module(${name}): VERSION must be a.b.c.d, not '${ARG_VERSION}'")
  endif()
  set(fields ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  foreach(p IN LISTS fields)
    if(p GREATER 65535)
      message(FATAL_ERROR "ks_add_probe_module(${name}): each part of VERSION must be at most 65535")
    endif()
  endforeach()
  if(NOT ARG_OUTPUT_DIR)
    message(FATAL_ERROR "ks_add_probe_module(${name}): OUTPUT_DIR is required")
  endif()
  list(GET fields 0 a)
  list(GET fields 1 b)
  list(GET fields 2 c)
  list(GET fields 3 d)

  add_library(${name} MODULE ${control_dir}/probe/kessavic_probe.c)
  target_include_directories(${name} PRIVATE ${control_dir}/install)
  target_compile_definitions(${name} PRIVATE
    KS_PROBE_VERSION_A=${a} KS_PROBE_VERSION_B=${b} KS_PROBE_VERSION_C=${c} KS_PROBE_VERSION_D=${d})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME Kessavic
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
endfunction()
