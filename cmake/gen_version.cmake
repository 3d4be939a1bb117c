# Writes OUT with the build number and the source revision, run at every
# build so that the revision follows the checkout. Only a changed text is
# written, so an unchanged revision rebuilds nothing.
#   cmake -DBUILD=79 -DREVISION= -DSRC=<source dir> -DOUT=<file> -P gen_version.cmake
if(REVISION STREQUAL "")
  execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${SRC}
    OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR REVISION STREQUAL "")
    set(REVISION "unknown")
  endif()
endif()
set(text "#include \"agent/version.h\"\n\nnamespace agent {\n\nconst char* const kBuildNumber = \"${BUILD}\";\nconst char* const kRevision = \"${REVISION}\";\n\n}  // namespace agent\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
