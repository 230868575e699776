# Tests of the packaging command, run as a process, with the installers it
# makes run in turn.

qn_test(tests_pack SOURCES pack_test.cpp)
# Preloaded into qn-pack to interrupt it at an exact moment.
add_library(signal_shim MODULE signal_shim.cpp)
set_target_properties(signal_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QN_TEST_BIN_DIR})
target_link_libraries(signal_shim PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(tests_pack qn-pack qn lode quillon-installer signal_shim)
target_compile_definitions(tests_pack PRIVATE
  QN_PACK="$<TARGET_FILE:qn-pack>"
  QN_SIGNAL_SHIM="$<TARGET_FILE:signal_shim>"
  QN_QN="$<TARGET_FILE:qn>"
  QN_LODE="$<TARGET_FILE:lode>"
  QN_INSTALLER="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quillon-installer"
  QN_PRELINKED="$<TARGET_FILE:quillon-installer-prelinked>"
  QN_PAYLOAD_TREE="${CMAKE_BINARY_DIR}/installer/payload/quillon"
  QN_KIT="${CMAKE_CURRENT_BINARY_DIR}/kit"
  QN_BUILD_DIR="${CMAKE_BINARY_DIR}"
  QN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  # The shipped programs are static except in sanitizer builds.
  QN_STATIC_PROGRAMS=$<NOT:$<BOOL:${QN_SANITIZED}>>)
# installer/payload.h: the record the tests read back from an image.
target_include_directories(tests_pack PRIVATE ${CMAKE_SOURCE_DIR}/installer)
# qnpayload: the record's digest and the times table, to make damaged images.
target_link_libraries(tests_pack PRIVATE qnpayload ZLIB::ZLIB)

# The installed kit, as `cmake --install build --prefix P` makes it, for the
# test that packs with it away from the build tree. Made by the build, so
# that the test itself writes nothing outside its temporary directory.
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kit.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_CURRENT_BINARY_DIR}/kit
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_CURRENT_BINARY_DIR}/kit
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/kit.stamp
  DEPENDS lode qn-pack quillon-installer-prelinked ${CMAKE_SOURCE_DIR}/man/qn-pack.1
  COMMENT "Installing the kit for the tests"
  VERBATIM)
if(QN_AARCH64_KIT)
  # The AArch64 part of the kit, which the install takes too.
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kit.stamp APPEND
    DEPENDS quillon-aarch64 ${QN_AARCH64_KIT_DIR}/quillon-installer.prelinked ${QN_AARCH64_KIT_DIR}/lode)
endif()
add_custom_target(tests_pack_kit DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kit.stamp)
add_dependencies(tests_pack tests_pack_kit)
