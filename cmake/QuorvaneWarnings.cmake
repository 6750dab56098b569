# Warnings beyond -Wall -Wextra for a program whose correctness turns on byte and character widths:
# implicit narrowing and sign changes, shadowed names, C casts, and class hierarchies that slice or
# leak. Every target is held to them.
set(QUORVANE_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor
    -Woverloaded-virtual)

# quorvane_strict_warnings(DIR [EXCEPT REGEX]): the strict warnings on every target built in DIR and
# the folders below it, but for the subfolders of DIR whose name matches REGEX.
function(quorvane_strict_warnings dir)
    cmake_parse_arguments(ARG "" "EXCEPT" "" ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
            target_compile_options(${target} PRIVATE ${QUORVANE_STRICT_WARNINGS})
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        get_filename_component(name ${sub} NAME)
        if(NOT ARG_EXCEPT OR NOT name MATCHES "${ARG_EXCEPT}")
            quorvane_strict_warnings(${sub})
        endif()
    endforeach()
endfunction()
