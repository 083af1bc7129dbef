# ks_add_test(<target>
#   SOURCES <file>...
#   [LIBS <lib>...]            linked PRIVATE, before GoogleTest
#   [INCLUDES <dir>...]        PRIVATE include folders
#   [DEFINES <def>...]         PRIVATE compile definitions (paths of fixtures, programs)
#   [DEPENDS <target>...]      built before the test: the programs and modules it runs
#   [OWN_MAIN]                 a source brings main() (Qt event loop, fixtures): link
#                              GTest::gtest instead of GTest::gtest_main
#   [OFFSCREEN]                runs on Qt's offscreen platform
#   [LABELS <label>...]        ctest labels (ctest -L/-LE); one only without NAME
#   [NAME <ctest-name>]        one ctest entry for the whole program instead of one per
#                              test case (for programs that share one costly start)
#   [PROPERTIES <prop> <value>...])  more ctest properties (TIMEOUT, RESOURCE_LOCK...)
#
# One GoogleTest program and its ctest entries. Cases are listed from the
# built program, so ctest shows each one on its own.
include_guard(GLOBAL)

function(ks_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "OWN_MAIN;OFFSCREEN" "NAME"
                        "SOURCES;LIBS;INCLUDES;DEFINES;DEPENDS;LABELS;PROPERTIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ks_add_test(${target}): unknown arguments '${ARG_UNPARSED_ARGUMENTS}'")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "ks_add_test(${target}): SOURCES is required")
  endif()

  add_executable(${target} ${ARG_SOURCES})
  if(ARG_OWN_MAIN)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest)
  else()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  endif()
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()

  set(properties ${ARG_PROPERTIES})
  if(ARG_OFFSCREEN)
    list(APPEND properties ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
  if(ARG_NAME)
    add_test(NAME ${ARG_NAME} COMMAND ${target})
    if(properties)
      set_tests_properties(${ARG_NAME} PROPERTIES ${properties})
    endif()
    if(ARG_LABELS)
      set_property(TEST ${ARG_NAME} PROPERTY LABELS ${ARG_LABELS})
    endif()
    return()
  endif()
  if(ARG_LABELS)
    # The listed cases get their properties through one more round of list
    # expansion, which would split a list of labels into properties.
    list(LENGTH ARG_LABELS count)
    if(count GREATER 1)
      message(FATAL_ERROR "ks_add_test(${target}): one label for a listed program, or NAME")
    endif()
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  # Listing runs at build time on a machine busy with the rest of the build.
  # Parameterised cases are named by index or by their name generator, never
  # by their printed value: a value holding pointers would give a test a new
  # name in every build.
  if(properties)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()
