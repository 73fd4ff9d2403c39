# The command runner: start route, argument preparation and the pseudo-terminal run.
add_library(vemlar_command_args command_args.cpp command_wsl_path.cpp command_text.cpp uuid.cpp)
target_include_directories(vemlar_command_args PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vemlar_command_args PUBLIC nlohmann_json::nlohmann_json Boost::headers ICU::uc vemlar_system
  PRIVATE fmt::fmt PkgConfig::SODIUM)

# The route and the run live in the server itself: the router names the route,
# and the run uses the server's registries and queues.
target_sources(vemlar_server PRIVATE command_handler.cpp command_launch.cpp command_run.cpp)
target_link_libraries(vemlar_server PUBLIC vemlar_command_args vemlar_pty)
