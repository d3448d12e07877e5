# Dependencies from Debian's packages. Numeric folders take only what they need.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
# The windows need Qt 6; without it the build stops here rather than at the
# first Qt target.
find_package(Qt6 QUIET COMPONENTS Core Gui Widgets OPTIONAL_COMPONENTS Test)
if(NOT Qt6_FOUND OR NOT TARGET Qt6::Widgets)
  message(FATAL_ERROR "Qt 6 (Core, Gui, Widgets) was not found. Install it with scripts/install-deps.sh "
                      "(Debian package qt6-base-dev), or point CMAKE_PREFIX_PATH at a Qt 6 installation.")
endif()
find_package(Vulkan QUIET)
find_program(GLSLANG_VALIDATOR NAMES glslangValidator glslang)
find_program(SPIRV_VAL NAMES spirv-val)
