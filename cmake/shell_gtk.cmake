# The GTK window shell: WebKitGTK window, embedded interface, status icon, dialogs.
pkg_check_modules(GTK_SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)

# The interface's build output when there is one, else the small built-in page.
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
  set(TOVIMAR_UI_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
else()
  set(TOVIMAR_UI_DIR ${CMAKE_SOURCE_DIR}/src/shell/gtk/fallback_page)
endif()
file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS ${TOVIMAR_UI_DIR}/*)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(embedded_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${embedded_cpp}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed_assets.py ${TOVIMAR_UI_DIR} ${embedded_cpp}
  DEPENDS ${ui_files} ${CMAKE_SOURCE_DIR}/scripts/embed_assets.py
  COMMENT "Embedding the interface from ${TOVIMAR_UI_DIR}")

add_library(tovimar_shell_gtk STATIC ${shell_sources} ${embedded_cpp})
target_link_libraries(tovimar_shell_gtk PUBLIC tovimar_core PkgConfig::GTK_SHELL)
tovimar_unity_by_folder(tovimar_shell_gtk ${CMAKE_SOURCE_DIR}/src)
