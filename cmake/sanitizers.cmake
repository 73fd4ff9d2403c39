# Instrumented builds. VEMLAR_SANITIZE names the sanitizers, as for -fsanitize:
# "address,undefined" (the configuration CI runs) or "thread". Empty: a plain build.
set(VEMLAR_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")

if(VEMLAR_SANITIZE)
  # Frame pointers keep the reports' stacks whole; an undefined behaviour is a
  # failure, not a line in a log that nobody reads.
  add_compile_options(-fsanitize=${VEMLAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VEMLAR_SANITIZE})
  # At the default build type's -O2 with full debug information, instrumented code
  # takes three times as long to compile as at -O1 with line tables alone, and a
  # report's stack needs no more than its lines (-O1 is what the sanitizers advise).
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    add_compile_options(-O1 -g1)
  endif()
  # Tests scale their waits for a stuck server to the instrumented code's pace.
  add_compile_definitions(VEMLAR_SANITIZED=1)
endif()
