vemlar_test(desktop_commands_tests SOURCES desktop_commands_test.cpp LIBS vemlar_desktop_commands)
vemlar_test(dispatcher_tests SOURCES dispatcher_test.cpp LIBS vemlar_dispatcher vemlar_context)
vemlar_test(edit_menu_tests SOURCES edit_menu_test.cpp LIBS vemlar_edit_menu)
# Needs a display (the suite runs under Xvfb) and the GTK/WebKit backend.
if(TARGET vemlar_desktop_gtk)
  vemlar_test(dispatcher_window_tests SOURCES dispatcher_window_test.cpp
              LIBS vemlar_dispatcher vemlar_edit_menu vemlar_settings vemlar_desktop_gtk)
endif()
if(TARGET vemlar_desktop_gtk)
  vemlar_test(edit_menu_window_tests SOURCES edit_menu_window_test.cpp
              LIBS vemlar_edit_menu vemlar_context vemlar_desktop_gtk)
endif()
