# Installs the build into a fresh prefix and runs the installed tool through
# both of its names; the engine must be found beside the tool's resolved path.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

foreach(name IN ITEMS brimvale quorlin)
  execute_process(COMMAND ${PREFIX}/bin/${name} doctor
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT out MATCHES "Engine: available")
    message(FATAL_ERROR "${name} doctor (status ${status}) did not find the engine:\n${out}${err}")
  endif()
endforeach()

foreach(tool IN ITEMS quorlin-engine quorlin-mke2fs quorlin-e2fsck quorlin-mkntfs quorlin-ntfsfix
                      quorlin-exfat-check quorlin-fat-filesystem)
  if(NOT EXISTS ${PREFIX}/libexec/brimvale/${tool})
    message(FATAL_ERROR "${tool} is not installed beside the tool")
  endif()
endforeach()
file(GLOB benchmarks ${PREFIX}/libexec/brimvale/bv-bench-*)
if(benchmarks)
  message(FATAL_ERROR "benchmarks were installed: ${benchmarks}")
endif()
file(REMOVE_RECURSE ${PREFIX})
