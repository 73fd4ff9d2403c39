add_library(vemlar_desktop_commands desktop_commands.cpp)
target_include_directories(vemlar_desktop_commands PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vemlar_desktop_commands PUBLIC vemlar_desktop vemlar_settings vemlar_process vemlar_text)

add_library(vemlar_dispatcher dispatcher.cpp dispatcher_table.cpp)
target_include_directories(vemlar_dispatcher PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vemlar_dispatcher
  PUBLIC vemlar_desktop_commands vemlar_commands vemlar_desktop
  PRIVATE vemlar_context fmt::fmt)

add_library(vemlar_edit_menu edit_menu.cpp)
target_include_directories(vemlar_edit_menu PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vemlar_edit_menu PUBLIC vemlar_desktop)
