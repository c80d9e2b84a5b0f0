# nibwork-battery: the status line tool. Only Qt 6 Core; it shares no code with the driver.
find_package(Qt6 REQUIRED COMPONENTS Core)

# The status readers, also linked by the unit tests.
add_library(rmt_battery STATIC ${CMAKE_CURRENT_LIST_DIR}/battery.cpp)
target_include_directories(rmt_battery PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(rmt_battery PUBLIC Qt6::Core)
target_compile_definitions(rmt_battery PUBLIC QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII)

add_executable(nibwork-battery ${CMAKE_CURRENT_LIST_DIR}/battery_main.cpp)
target_link_libraries(nibwork-battery PRIVATE rmt_battery)
