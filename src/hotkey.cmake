# nibwork-hotkey: the shortcut commands and the keyboard daemon of the tablet. Shares no code with
# the driver. The library holds everything but the entry, for the tests.
add_library(nibwork_hotkey_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_daemon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_keyboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_device.cpp)
target_include_directories(nibwork_hotkey_core PUBLIC ${CMAKE_SOURCE_DIR}/include)

add_executable(nibwork-hotkey ${CMAKE_CURRENT_LIST_DIR}/hotkey_main.cpp)
target_link_libraries(nibwork-hotkey PRIVATE nibwork_hotkey_core)
