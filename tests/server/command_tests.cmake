vemlar_test(vemlar_command_args_test SOURCES command_args_test.cpp LIBS vemlar_command_args)
vemlar_test(vemlar_command_run_test
  SOURCES command_run_test.cpp command_run_h2_test.cpp
  LIBS vemlar_server_fixture vemlar_wsl_test_support PkgConfig::SODIUM)
vemlar_test(vemlar_install_then_run_test
  SOURCES install_then_run_test.cpp
  LIBS vemlar_server_fixture vemlar_http_test_server vemlar_dispatcher vemlar_context vemlar_wsl_test_support vemlar_host_sandbox OpenSSL::SSL fmt::fmt
    PkgConfig::SODIUM)
