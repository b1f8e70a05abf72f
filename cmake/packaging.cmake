# Debian packages, one per install component, built by `make package` (cpack -G DEB) into the
# build directory:
#   libnorv-ipc<SOVERSION>  runtime  the shared library file and its SONAME link
#   libnorv-ipc-dev         dev      the header(s), the libnorv_ipc.so link, lib/cmake/norv_ipc,
#                                    lib/<architecture>/pkgconfig/norv_ipc.pc
#   norv-ipc                tools    bin/norv-ipc and whatever else tools/ installs (its man page,
#                                    the Wireshark dissector tools/wireshark/norv_ipc.lua)
#   python3-norv-ipc        python   the Python module, in lib/python3/dist-packages (when built)
# The packages install under /usr. dev, tools and python depend on the runtime package of the very same
# version; the C and C++ runtime dependencies (and libssl3, when the library is built with TLS)
# come from dpkg-shlibdeps (Debian's dpkg-dev and
# file must be installed when packaging; `make package` installs them).
# Every package carries what Debian asks of one (lintian passes with no error): its copyright
# file in the machine-readable format (cmake/debian/copyright), a Debian changelog, and, for
# the runtime package, a shlibs file and the ldconfig trigger; the tool's man page is installed
# compressed (tools/norv-ipc/CMakeLists.txt).
# Included from the root CMakeLists.txt after every install() rule.
#
# A new package is a new install component: add it to CPACK_COMPONENTS_ALL, name it
# (CPACK_DEBIAN_<COMPONENT>_PACKAGE_NAME), give it a section and a cpack_add_component(); its
# copyright file and changelog come from the loop at the end.

# The runtime package is named after the SONAME, as Debian names shared library packages, so that
# an incompatible release installs beside the old one.
get_target_property(NORV_SOVERSION norv_ipc SOVERSION)
set(NORV_RUNTIME_PACKAGE "libnorv-ipc${NORV_SOVERSION}")

set(NORV_PACKAGE_MAINTAINER "norv_ipc maintainers <maintainers@norv-ipc.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norv-ipc)
set(CPACK_PACKAGE_VENDOR "norv_ipc")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Message exchange over TCP: byte and packet channels")
set(CPACK_PACKAGE_CONTACT "${NORV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Everything the packages hold is under /usr: the layout is relative to the prefix throughout.
set(CPACK_PACKAGE_RELOCATABLE OFF)

set(CPACK_COMPONENTS_ALL runtime dev tools)
if(NORV_IPC_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the tool's libnorv_ipc.so.0 in the build tree; the dependency on its
# package comes from the component dependency below.
get_target_property(NORV_LIBRARY_DIR norv_ipc LIBRARY_OUTPUT_DIRECTORY)
if(NOT NORV_LIBRARY_DIR)
  set(NORV_LIBRARY_DIR ${PROJECT_BINARY_DIR})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${NORV_LIBRARY_DIR})
# dev and tools name the runtime package with "(= version)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NORV_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for every package that holds a shared library with a SONAME (only the runtime
# package does; CPack takes this setting for all packages alike), so that programs built against
# the library depend on this package of at least the version they were built with.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger: dpkg runs ldconfig once after it installed or removed the library.
# CPack also writes postinst and postrm scripts that call ldconfig themselves, which the trigger
# makes redundant: cmake/deb_post_build.cmake takes them out of the built packages.
file(WRITE ${PROJECT_BINARY_DIR}/debian/runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/runtime/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnorv-ipc-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The header has no dependency but the C++ library; the SONAME link needs no binary analysis.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME norv-ipc)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)

# The Python module (python/), when it is built: for the python3 it was built with (an extension
# module's name carries that interpreter's version), beside the runtime package of its version.
if(NORV_IPC_PYTHON_BUILT)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-norv-ipc)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  string(REPLACE "." ";" NORV_PYTHON_PARTS ${NORV_PYTHON_VERSION})
  list(GET NORV_PYTHON_PARTS 0 NORV_PYTHON_MAJOR)
  list(GET NORV_PYTHON_PARTS 1 NORV_PYTHON_MINOR)
  math(EXPR NORV_PYTHON_NEXT "${NORV_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${NORV_PYTHON_VERSION}~), python3 (<< ${NORV_PYTHON_MAJOR}.${NORV_PYTHON_NEXT})")
endif()

include(CPack)

# The first line of a description is the package's synopsis; the lines after it, at most 79
# characters each (Debian's limit), the extended description.
cpack_add_component(runtime
  DISPLAY_NAME "norv_ipc shared library"
  DESCRIPTION "Message exchange over TCP: shared library
The norv_ipc runtime library (C++17): byte channels and packet channels over
TCP (IPv4) with callbacks on threads of the library, and process-wide address
locks.")
cpack_add_component(dev
  DISPLAY_NAME "norv_ipc development files"
  DESCRIPTION "Message exchange over TCP: development files
The header norv/ipc.h, the libnorv_ipc.so link, the CMake package
(find_package(norv_ipc) gives norv::ipc) and the pkg-config file norv_ipc.pc."
  DEPENDS runtime)
cpack_add_component(tools
  DISPLAY_NAME "norv-ipc tool"
  DESCRIPTION "Message exchange over TCP: command-line tool
norv-ipc listens for and sends packets of the norv_ipc packet protocol by hand.
A Wireshark dissector of the packet frames comes with it."
  DEPENDS runtime)
if(NORV_IPC_PYTHON_BUILT)
  cpack_add_component(python
    DISPLAY_NAME "norv_ipc Python module"
    DESCRIPTION "Message exchange over TCP: Python 3 module
The Python module norv_ipc: packet channels with the library's own framing,
reassembly, timeouts and reconnect, for scripts, tests and tools in Python."
    DEPENDS runtime)
endif()

# Each package's copyright file and Debian changelog (gzip -9n, as Debian wants it), in
# /usr/share/doc/<package>/. They belong to the packages alone: a plain `cmake --install`, which
# installs every component at once, leaves them out (EXCLUDE_FROM_ALL); CPack installs each
# component by itself and takes them.
# The changelog's date is the build's, or SOURCE_DATE_EPOCH's when it is set.
string(TIMESTAMP NORV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(NORV_GZIP gzip)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} NORV_DEB_COMPONENT)
  set(NORV_DEB_PACKAGE ${CPACK_DEBIAN_${NORV_DEB_COMPONENT}_PACKAGE_NAME})
  set(doc ${PROJECT_BINARY_DIR}/debian/${component})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${doc}/changelog @ONLY)
  if(NORV_GZIP)
    execute_process(COMMAND ${NORV_GZIP} -9nf ${doc}/changelog RESULT_VARIABLE gzipped)
    if(NOT gzipped EQUAL 0)
      message(FATAL_ERROR "gzip of ${doc}/changelog failed")
    endif()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NORV_DEB_PACKAGE}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
