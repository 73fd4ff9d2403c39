vemlar_test(vemlar_command_args_test SOURCES command_args_test.cpp LIBS vemlar_command_args)
vemlar_test(vemlar_command_run_test
  SOURCES command_run_test.cpp server_fixture.cpp
  LIBS vemlar_server vemlar_wsl_test_support)
