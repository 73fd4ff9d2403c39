# Deployment settings: safe placeholders, overridden per deployment at configure
# time (cmake -D NAME=value) and checked here, where they are given.

# VEMLAR_DEPLOYMENT_AT_DEFAULTS lists the settings left at their defaults, for
# the tests that pin the defaults down.
set(VEMLAR_DEPLOYMENT_AT_DEFAULTS "")
function(vemlar_deployment_setting name default help)
  set(${name} "${default}" CACHE STRING "${help}")
  if("${${name}}" STREQUAL "${default}")
    set(VEMLAR_DEPLOYMENT_AT_DEFAULTS ${VEMLAR_DEPLOYMENT_AT_DEFAULTS} ${name} PARENT_SCOPE)
  endif()
endfunction()

vemlar_deployment_setting(VEMLAR_PRODUCTION_DASHBOARD_URL "https://dashboard.vemlar.invalid"
  "Origin of the production dashboard (http or https, no path)")
vemlar_deployment_setting(VEMLAR_STAGING_DASHBOARD_URL "https://staging.dashboard.vemlar.invalid"
  "Origin of the staging dashboard (http or https, no path)")
vemlar_deployment_setting(VEMLAR_TOOL_RELEASE_URL "https://releases.vemlar.invalid"
  "Origin of the tool release host (http or https, no path)")
vemlar_deployment_setting(VEMLAR_UPDATER_ENDPOINT "https://desktop.vemlar.invalid/channels/stable/latest.json"
  "Release document of the desktop self-updater (http or https)")
file(READ "${CMAKE_CURRENT_LIST_DIR}/updater-pubkey.txt" _vemlar_default_pubkey)
string(STRIP "${_vemlar_default_pubkey}" _vemlar_default_pubkey)
vemlar_deployment_setting(VEMLAR_UPDATER_PUBKEY "${_vemlar_default_pubkey}"
  "Base64 of the minisign public-key file that signs update packages")

include(${CMAKE_CURRENT_LIST_DIR}/deployment-checks.cmake)
vemlar_check_deployment_settings()
