# Judges many values of the address settings in one run, with the same function
# the configure step refuses a setting by: CMake has no way to go on after a
# refusal, and starting it once per value would cost the test a second or more.
# Prints one line per case on standard output: "-- [INDEX] accepted" or
# "-- [INDEX] " and the refusal.
#   cmake -D CASES=2 -D NAME_0=VEMLAR_TOOL_RELEASE_URL -D VALUE_0=https://releases.example
#         -D NAME_1=... -D VALUE_1=... -P judge_addresses.cmake
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/deployment-checks.cmake)

math(EXPR last "${CASES} - 1")
foreach(index RANGE ${last})
  set(${NAME_${index}} "${VALUE_${index}}")
  vemlar_address_refusal(${NAME_${index}} refusal)
  if(refusal STREQUAL "")
    set(refusal "accepted")
  endif()
  message(STATUS "[${index}] ${refusal}")
endforeach()
