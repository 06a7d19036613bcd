# Helpers shared by the subsystem folders.

# On Windows, "kv_windows" builds what the target delivers: every module made
# with kv_windows_module, the host and the Windows test program. The layer's
# own tests are Linux programs.
if(WIN32 AND NOT TARGET kv_windows)
  add_custom_target(kv_windows)
endif()

# A module named like a Windows DLL on both targets: "<name>.dll". On Linux
# it is an ELF shared object that the platform layer's LoadLibraryW opens.
function(kv_windows_module target output_name)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${output_name})
  if(WIN32)
    add_dependencies(kv_windows ${target})
  else()
    # A module resolves its own symbols first, as a Windows DLL does, even
    # when another loaded module exports the same names.
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  endif()
endfunction()

# The Windows system libraries the system's code calls into.
set(KV_WINDOWS_SYSTEM_LIBS winspool advapi32 shell32 setupapi ole32 oleaut32 uuid)

# Links a target against the platform: our layer on Linux, the system
# libraries on Windows.
function(kv_link_platform target)
  if(WIN32)
    target_link_libraries(${target} PRIVATE kv_platform_headers ${KV_WINDOWS_SYSTEM_LIBS})
  else()
    target_link_libraries(${target} PRIVATE kvplatform)
  endif()
endfunction()

# One subsystem's folder as a static library, from the sources its folder
# lists. Built position-independent, as the dispatcher's DLL that links it
# needs; its headers are included by their path from the source root
# ("logging/logger.h"), and it holds no export: the DLL's exports stand in
# dll/, above every subsystem.
function(kv_subsystem_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC kv_platform_headers)
  kv_link_platform(${target})
endfunction()

# Makes "kv_windows" build every target defined in a folder and its
# sub-folders (for the sample package, which the Windows target delivers
# whole: its module, its programs, its cabinets).
function(kv_windows_deliver_folder folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(kv_windows ${target})
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    kv_windows_deliver_folder(${subfolder})
  endforeach()
endfunction()

# A module of `sources` (and, on Windows, its .def file) built as
# "<output_name>.dll" into `folder` rather than beside the programs: for
# modules that must be found only where a search looks for them.
function(kv_module_in_folder target output_name folder def)
  if(WIN32)
    add_library(${target} SHARED ${ARGN} ${def})
  else()
    add_library(${target} SHARED ${ARGN})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  kv_link_platform(${target})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${folder}
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/lib-${target})
  kv_windows_module(${target} ${output_name})
endfunction()

# The test programs' own code is built without optimisation in every build
# type, the code under test with the build type's flags: a test is a few
# calls per assertion, and optimising the assertions' templates doubled the
# time an optimised build spent compiling the tests.
function(kv_unoptimised_test_code)
  foreach(target ${ARGN})
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
    endif()
  endforeach()
endfunction()
