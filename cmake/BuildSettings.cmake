# Built-in hosts: fixed at build time, never read at run time. The product build and the fuzz build
# both take them from here, as BuildSettings.h through qv_settings.
set(QUORVANE_SEARCH_HOST "www.google.com" CACHE STRING "Search engine host")
set(QUORVANE_MAPS_HOST "maps.google.com" CACHE STRING "Search engine maps host")
set(QUORVANE_RANK_HOST "toolbarqueries.google.com" CACHE STRING "Rank service host")

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
add_library(qv_settings INTERFACE)
target_include_directories(qv_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
