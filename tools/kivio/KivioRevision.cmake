# Writes kivio's version header with the source revision (cmake -P, at every build). The
# file is rewritten only when its text changes, so a build without a new commit compiles
# nothing again. Outside a git checkout the revision is "revision unknown".
#   -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=...
set(revision "revision unknown")
find_program(KIV_GIT git)
if(KIV_GIT)
  execute_process(COMMAND ${KIV_GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev)
    set(revision "git ${rev}")
    execute_process(COMMAND ${KIV_GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND NOT changes STREQUAL "")
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [=[
// Made by KivioRevision.cmake at build time.
#pragma once
#define KIVIO_VERSION "@VERSION@"
#define KIVIO_REVISION "@revision@"
]=] @ONLY)
