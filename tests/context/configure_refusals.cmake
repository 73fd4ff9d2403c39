# A configure of the checkout with one broken deployment setting fails, and its
# error names that setting and what is wrong with it. Each case configures
# afresh into a scratch folder under SCRATCH_DIR, which goes again at the end.
#   cmake -D SOURCE_DIR=... -D SCRATCH_DIR=... -D GENERATOR=... -P configure_refusals.cmake

# Each case: the setting, its broken value, the words the error must hold (no ";",
# which would split the case).
set(cases
  # The key line of minisign's .pub file instead of the base64 of the whole file.
  "VEMLAR_UPDATER_PUBKEY|RWS19BEXN925B9LQvuDvdbqvZRRlBG3yNaGDcCCqVwFKBoln4qlDn4qL|VEMLAR_UPDATER_PUBKEY decodes to 1 line"
  "VEMLAR_UPDATER_PUBKEY|untrusted comment: minisign public key|VEMLAR_UPDATER_PUBKEY is not base64: it holds \" \""
  "VEMLAR_STAGING_DASHBOARD_URL|http://localhost:3000/|VEMLAR_STAGING_DASHBOARD_URL \"http://localhost:3000/\" is not an origin: it has a path"
  "VEMLAR_TOOL_RELEASE_URL|ftp://releases.example|VEMLAR_TOOL_RELEASE_URL \"ftp://releases.example\": its scheme \"ftp\" is not http or https"
  "VEMLAR_PRODUCTION_DASHBOARD_URL|https://127.1|VEMLAR_PRODUCTION_DASHBOARD_URL \"https://127.1\": a browser writes its host \"127.1\" as \"127.0.0.1\""
)

file(REMOVE_RECURSE "${SCRATCH_DIR}")
set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 value)
  list(GET fields 2 expected)
  set(build "${SCRATCH_DIR}/${index}")
  math(EXPR index "${index} + 1")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" "-D${name}=${value}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps and indents the message; compare its words.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${err}")
  string(FIND "${said}" "${expected}" at)
  if(result EQUAL 0)
    string(APPEND failures "\n${name}=\"${value}\": the configure passed")
  elseif(at LESS 0)
    string(APPEND failures "\n${name}=\"${value}\": the error lacks \"${expected}\":\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
