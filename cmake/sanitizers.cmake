# FWAGENT_SANITIZE=address builds with ASan and UBSan, =thread with TSan.
if(FWAGENT_SANITIZE STREQUAL "address")
  # vptr checks need type information that the Debian SOCI libraries do not export.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(FWAGENT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT FWAGENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FWAGENT_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The fuzz build: coverage for libFuzzer in every library, with ASan and
# UBSan; the fuzz targets link the fuzzer's main.
if(FWAGENT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FWAGENT_FUZZ needs clang (scripts/fuzz.sh sets it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  # Boost.Stacktrace's libbacktrace header ships with GCC, not with clang:
  # looked up after everything else, so that clang keeps its own headers.
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_compile_options(-idirafter ${gcc_include})
  add_link_options(-fsanitize=address,undefined)
endif()
