# Includes read "folder/Header.h". A target does not see the source root: each folder it may include is
# reached through an include root in the build tree that links to that folder alone, so a library sees
# exactly the folders it links and an include against the direction of the dependencies fails to build.

# quorvane_expose(TARGET SCOPE FOLDER PATH): makes "FOLDER/..." name the files under PATH for TARGET
# (SCOPE PUBLIC, PRIVATE or INTERFACE, as for target_include_directories).
function(quorvane_expose target scope folder path)
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${folder})
        file(CREATE_LINK ${path} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
endfunction()

# quorvane_library(NAME SOURCES...): the static library of the folder whose CMakeLists.txt calls it,
# exposing that folder to whatever links it.
function(quorvane_library name)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    add_library(${name} STATIC ${ARGN})
    quorvane_expose(${name} PUBLIC ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
