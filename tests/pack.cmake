# Tests of the packaging command, run as a process, with the installers it
# makes run in turn.

qn_test(tests_pack SOURCES pack_test.cpp)
add_dependencies(tests_pack qn-pack qn lode quillon-installer)
target_compile_definitions(tests_pack PRIVATE
  QN_PACK="$<TARGET_FILE:qn-pack>"
  QN_QN="$<TARGET_FILE:qn>"
  QN_LODE="$<TARGET_FILE:lode>"
  QN_INSTALLER="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quillon-installer"
  QN_PAYLOAD_TREE="${CMAKE_BINARY_DIR}/installer/payload/quillon"
  # The shipped programs are static except in sanitizer builds.
  QN_STATIC_PROGRAMS=$<NOT:$<BOOL:${QN_SANITIZE}>>)
# installer/payload.h: the record the tests read back from an image.
target_include_directories(tests_pack PRIVATE ${CMAKE_SOURCE_DIR}/installer)
target_link_libraries(tests_pack PRIVATE ZLIB::ZLIB)
