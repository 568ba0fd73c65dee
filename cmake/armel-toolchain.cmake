# Cross build for the appliance: 32-bit ARMv5 (armel) Linux.
# Debian's cross compiler g++-arm-linux-gnueabi brings the C and C++
# runtime (/usr/arm-linux-gnueabi). The target's other libraries (OpenSSL,
# GoogleTest, libiptc, net-snmp and what they need) are Debian's armel
# packages, unpacked by "scripts/install-deps armel" into a sysroot of their
# own: build/armel-sysroot, or ARMEL_SYSROOT from the environment. Programs
# built here run on this machine under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# Only the target's folders for libraries, headers and package files; the
# host's programs (cmake, msgfmt, openssl) stay usable.
if(DEFINED ENV{ARMEL_SYSROOT})
  set(ARMEL_SYSROOT "$ENV{ARMEL_SYSROOT}")
else()
  set(ARMEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armel-sysroot")
endif()
get_filename_component(ARMEL_SYSROOT "${ARMEL_SYSROOT}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi "${ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and the test discovery at build time) runs the target's programs
# through the user-mode emulator, with the cross toolchain's C library and
# loader (no armel library is installed on this machine).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabi)

# The sysroot's headers, also the architecture's own folder (OpenSSL's
# configuration.h), which the cross compiler does not search by itself.
set(_armel_includes "${ARMEL_SYSROOT}/usr/include/arm-linux-gnueabi" "${ARMEL_SYSROOT}/usr/include")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${_armel_includes})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${_armel_includes})

# pkg-config (used by FindOpenSSL) must see the target's .pc files only,
# with their paths inside the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} "${ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ARMEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# The sysroot's libraries: the linker follows the libraries'
# own dependencies (Perl, libwrap, ...) there, and the programs of the
# build tree carry the folders as DT_RPATH (not RUNPATH, which would not
# reach those indirect dependencies), so they start under
# "qemu-arm -L /usr/arm-linux-gnueabi".
# Nothing is installed from a cross build: on the appliance the libraries
# lie in the standard folders.
set(_armel_libdirs "${ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi" "${ARMEL_SYSROOT}/lib/arm-linux-gnueabi")
string(JOIN ":" _armel_libpath ${_armel_libdirs})
list(TRANSFORM _armel_libdirs PREPEND "-L" OUTPUT_VARIABLE _armel_ldirs)
string(JOIN " " _armel_ldirs ${_armel_ldirs})
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_armel_ldirs} -Wl,-rpath-link,${_armel_libpath} -Wl,--disable-new-dtags")
set(CMAKE_BUILD_RPATH ${_armel_libdirs})
