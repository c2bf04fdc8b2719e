# A second build of the program, told apart by a mark, which the real-update
# test installs over a copy of the first. Included by tests/update (Linux) and
# tests/windows (the Windows build, which the same Linux test drives under
# Wine).
add_executable(syncora_update_marked ${PROJECT_SOURCE_DIR}/src/app/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UpdateMark.cpp)
target_link_libraries(syncora_update_marked PRIVATE syncora_app)
if(WIN32)
  # As Syncora itself: no console window, Qt's folders from its qt.conf.
  set_target_properties(syncora_update_marked PROPERTIES WIN32_EXECUTABLE ON)
  qt_add_resources(syncora_update_marked qt_conf PREFIX /qt/etc BASE ${PROJECT_SOURCE_DIR}/src/app
    FILES ${PROJECT_SOURCE_DIR}/src/app/qt.conf)
endif()
