# Targets over the product's own libraries, built from its folders with the same instrumentation.
# Included at the end of fuzz/CMakeLists.txt, so nothing here changes the targets defined there.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Svg)

add_library(qv_settings INTERFACE)
target_include_directories(qv_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)
add_compile_options(-fsanitize=fuzzer-no-link,${SANITIZERS})
add_link_options(-fsanitize=${SANITIZERS})
foreach(dir platform parser grid view reports app)
    add_subdirectory(${ROOT}/${dir} product/${dir})
endforeach()

# The report reader: QtCore alone.
quorvane_fuzz_target(report qv_reportformat)
# URLEncode and the rank-answer reading, which lives with the search.
quorvane_fuzz_target(encode qv_app)

# The link engine's request handling: QtCore and libpsl, the page builder from the demo engine.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
add_library(fuzz_serve STATIC ${ROOT}/tools/engine/NameMatch.cpp ${ROOT}/tools/engine/ServeHandler.cpp
    ${ROOT}/tools/demo-engine/DemoPages.cpp)
target_include_directories(fuzz_serve PUBLIC ${ROOT}/tools/engine ${ROOT}/tools/demo-engine)
target_link_libraries(fuzz_serve PUBLIC Qt6::Core PkgConfig::PSL)
quorvane_fuzz_target(serve fuzz_serve)
