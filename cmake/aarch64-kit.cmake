# The kit for AArch64, built beside the build machine's own from the same
# sources: a second configure of this tree (an ExternalProject in aarch64/)
# with Debian's cross compiler (cmake/aarch64-linux-gnu.cmake) that builds
# the shipped programs alone, static like the x86-64 ones: lode, the
# stand-in qn, qn-pack and the prelinked installer image. Its payload object
# is written by the build machine's qn-prelink, which writes one for the
# architecture of the lode it carries; nothing of the AArch64 build runs
# during the build.
#
# What the build machine's qn-pack packs with lands in its kit's place for
# the architecture, lib/quillon/aarch64/ (the image, and the lode for
# AArch64 machines), here and in an installed kit; the sample product's
# tree with the AArch64 qn at its top in installer/aarch64/payload/.
#
# QN_AARCH64: ON builds it or stops the configure saying what is missing;
# AUTO builds it when the cross compiler and the arm64 libraries are
# installed, and in no sanitizer build (whose programs are not the shipped
# ones); OFF never. QN_AARCH64_KIT tells the tests whether it is built, and
# QN_AARCH64_NOT_BUILT why not.

set(QN_AARCH64_KIT OFF)
set(QN_AARCH64_NOT_BUILT "")
# The arm64 static libraries the shipped programs link.
set(QN_AARCH64_LIBRARIES libz.a libdeflate.a libsodium.a)
set(qn_aarch64_libdir /usr/lib/aarch64-linux-gnu)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QN_AARCH64_NOT_BUILT "the build machine's own kit is the AArch64 one")
elseif(QN_AARCH64 STREQUAL "OFF")
  set(QN_AARCH64_NOT_BUILT "QN_AARCH64 is OFF")
elseif(NOT QN_AARCH64 MATCHES "^(ON|AUTO)$")
  message(FATAL_ERROR "QN_AARCH64 is ${QN_AARCH64}; it takes ON, OFF or AUTO")
elseif(QN_SANITIZER_LINK AND QN_AARCH64 STREQUAL "AUTO")
  set(QN_AARCH64_NOT_BUILT "a sanitizer build makes the build machine's kit alone (QN_AARCH64=ON builds it)")
else()
  find_program(QN_AARCH64_CXX aarch64-linux-gnu-g++)
  # Its strip, for the installed kit's AArch64 programs.
  find_program(QN_AARCH64_STRIP aarch64-linux-gnu-strip)
  set(qn_missing "")
  if(NOT QN_AARCH64_CXX)
    list(APPEND qn_missing g++-aarch64-linux-gnu)
  endif()
  if(NOT QN_AARCH64_STRIP)
    list(APPEND qn_missing binutils-aarch64-linux-gnu)
  endif()
  foreach(lib IN LISTS QN_AARCH64_LIBRARIES)
    if(NOT EXISTS ${qn_aarch64_libdir}/${lib})
      string(REGEX REPLACE "^lib(.*)\\.a$" "\\1" name ${lib})
      if(name STREQUAL "z")
        list(APPEND qn_missing zlib1g-dev:arm64)
      else()
        list(APPEND qn_missing lib${name}-dev:arm64)
      endif()
    endif()
  endforeach()
  if(qn_missing)
    list(JOIN qn_missing " " qn_missing)
    set(QN_AARCH64_NOT_BUILT "the cross compiler or the arm64 libraries are missing (Debian packages: ${qn_missing}, the arm64 ones after dpkg --add-architecture arm64)")
    if(QN_AARCH64 STREQUAL "ON")
      message(FATAL_ERROR "QN_AARCH64=ON, but ${QN_AARCH64_NOT_BUILT}")
    endif()
  else()
    set(QN_AARCH64_KIT ON)
  endif()
endif()

if(NOT QN_AARCH64_KIT)
  message(STATUS "The AArch64 kit is not built: ${QN_AARCH64_NOT_BUILT}")
  return()
endif()
message(STATUS "The AArch64 kit is built too, in aarch64/ (${QN_AARCH64_CXX})")

include(ExternalProject)
set(QN_AARCH64_BUILD ${CMAKE_BINARY_DIR}/aarch64)
set(QN_AARCH64_IMAGE ${QN_AARCH64_BUILD}/lib/quillon/quillon-installer.prelinked)
set(QN_AARCH64_LODE ${QN_AARCH64_BUILD}/bin/lode)
set(QN_AARCH64_QN ${QN_AARCH64_BUILD}/bin/qn)
set(QN_AARCH64_PACK ${QN_AARCH64_BUILD}/bin/qn-pack)
# The optimisation of this build, and its warnings as errors; never a
# sanitizer (QN_AARCH64=ON in a sanitizer build makes the shipped programs).
ExternalProject_Add(kit-aarch64
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${QN_AARCH64_BUILD}
  PREFIX ${CMAKE_BINARY_DIR}/aarch64-steps
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DQN_TESTS=OFF -DQN_FUZZ=OFF -DQN_SANITIZE=OFF -DQN_TSAN=OFF -DQN_AARCH64=OFF
    -DQN_WERROR=${QN_WERROR}
    -DQN_HOST_PRELINK=$<TARGET_FILE:qn-prelink>
  # The sources are this tree's: its own ninja decides what to rebuild.
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${QN_AARCH64_IMAGE} ${QN_AARCH64_LODE} ${QN_AARCH64_QN} ${QN_AARCH64_PACK}
  DEPENDS qn-prelink)

# The kit's place for the architecture, where qn-pack looks.
set(QN_AARCH64_KIT_DIR ${CMAKE_BINARY_DIR}/lib/quillon/aarch64)
add_custom_command(
  OUTPUT ${QN_AARCH64_KIT_DIR}/quillon-installer.prelinked ${QN_AARCH64_KIT_DIR}/lode
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QN_AARCH64_KIT_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${QN_AARCH64_IMAGE} ${QN_AARCH64_LODE} ${QN_AARCH64_KIT_DIR}
  DEPENDS kit-aarch64 ${QN_AARCH64_IMAGE} ${QN_AARCH64_LODE}
  COMMENT "Placing the AArch64 installer image and lode in the kit"
  VERBATIM)

# The sample product's tree for AArch64, as installer/CMakeLists.txt
# assembles the build machine's.
set(QN_AARCH64_PAYLOAD_DIR ${CMAKE_BINARY_DIR}/installer/aarch64/payload)
file(GLOB_RECURSE qn_aarch64_product_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/product/quillon/*)
set(qn_aarch64_product_deps)
foreach(f IN LISTS qn_aarch64_product_files)
  if(NOT IS_SYMLINK ${f})
    list(APPEND qn_aarch64_product_deps ${f})
  endif()
endforeach()
add_custom_command(
  OUTPUT ${QN_AARCH64_PAYLOAD_DIR}/quillon.stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/product/quillon -DQN=${QN_AARCH64_QN} -DDEST=${QN_AARCH64_PAYLOAD_DIR}
          -P ${CMAKE_SOURCE_DIR}/installer/assemble.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/installer/assemble.cmake kit-aarch64 ${QN_AARCH64_QN} ${qn_aarch64_product_deps}
  COMMENT "Assembling the sample product tree for AArch64"
  VERBATIM)

add_custom_target(quillon-aarch64 ALL
  DEPENDS ${QN_AARCH64_KIT_DIR}/quillon-installer.prelinked ${QN_AARCH64_KIT_DIR}/lode
          ${QN_AARCH64_PAYLOAD_DIR}/quillon.stamp)

# The installed kit holds it in the same place, lode stripped with the
# AArch64 strip; and the AArch64 stand-in qn beside the build machine's
# example (product/CMakeLists.txt), for a product tree of that architecture.
install(FILES ${QN_AARCH64_KIT_DIR}/quillon-installer.prelinked DESTINATION lib/quillon/aarch64)
install(PROGRAMS ${QN_AARCH64_KIT_DIR}/lode DESTINATION lib/quillon/aarch64)
install(PROGRAMS ${QN_AARCH64_QN} DESTINATION share/quillon/example/aarch64)
qn_install_stripped("${QN_AARCH64_STRIP}" lib/quillon/aarch64/lode share/quillon/example/aarch64/qn)
