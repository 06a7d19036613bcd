# Helpers shared by the subsystem folders.

# A module named like a Windows DLL on both targets: "<name>.dll". On Linux
# it is an ELF shared object that the platform layer's LoadLibraryW opens.
function(kv_windows_module target output_name)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${output_name})
  if(NOT WIN32)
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
