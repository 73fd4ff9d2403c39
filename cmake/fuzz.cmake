# The libFuzzer build (scripts/fuzz.sh): clang, every library instrumented for
# coverage, and the targets of fuzz/ linked with the fuzzer's own main.
option(VEMLAR_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(VEMLAR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEMLAR_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers std::expected only to a compiler that announces C++20
  # concepts in full. Clang 16 implements what the header relies on (destructors
  # chosen by constraints) but still announces the earlier value.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined;-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()
