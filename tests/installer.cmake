# Tests of the installer area: the unpacking steps one by one (the times
# table too), and the real installer of the sample product and the
# packaging command as processes.

qn_test(tests_unpack SOURCES unpack_test.cpp times_test.cpp LIBS qninstaller ZLIB::ZLIB)
# lode, which the check of an archive must agree with.
add_dependencies(tests_unpack lode)
target_compile_definitions(tests_unpack PRIVATE LODE_BIN="$<TARGET_FILE:lode>")

# Another user's swaps of a directory and a link, for the races of --extract.
add_executable(exchange_probe exchange_probe.cpp)
set_target_properties(exchange_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QN_TEST_BIN_DIR})
set_property(GLOBAL APPEND PROPERTY QN_TEST_PROGRAMS exchange_probe)

qn_test(tests_installer SOURCES installer_test.cpp)
add_dependencies(tests_installer quillon-installer qn lode qn-pack exchange_probe)
# installer/payload.h: the record, to find a field of it in an image.
target_include_directories(tests_installer PRIVATE ${CMAKE_SOURCE_DIR}/installer)
target_compile_definitions(tests_installer PRIVATE
  QN_INSTALLER="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quillon-installer"
  QN_PACK="$<TARGET_FILE:qn-pack>"
  QN_QN="$<TARGET_FILE:qn>"
  QN_PAYLOAD_TREE="${CMAKE_BINARY_DIR}/installer/payload/quillon"
  QN_MANUAL="${CMAKE_SOURCE_DIR}/man/quillon-installer.1"
  QN_EXCHANGE_PROBE="$<TARGET_FILE:exchange_probe>"
  # ThreadSanitizer's shadow memory grows with every byte the programs read.
  QN_THREAD_SANITIZER=$<BOOL:${QN_TSAN}>)

# The one check of the installer image, fed damaged images through the
# install and every inspection option; qn-pack's image filling (tools/) to
# place a times table.
qn_test(tests_image SOURCES image_test.cpp LIBS qnpack)
add_dependencies(tests_image quillon-installer quillon-installer-prelinked qn qn-pack)
target_include_directories(tests_image PRIVATE ${CMAKE_SOURCE_DIR}/installer ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(tests_image PRIVATE
  QN_INSTALLER="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quillon-installer"
  QN_PACK="$<TARGET_FILE:qn-pack>"
  QN_PRELINKED="$<TARGET_FILE:quillon-installer-prelinked>"
  QN_QN="$<TARGET_FILE:qn>")

# The installer of a product whose qn cannot be executed.
qn_test(tests_installer_exec SOURCES installer_exec_test.cpp)
add_dependencies(tests_installer_exec qn-pack)
target_compile_definitions(tests_installer_exec PRIVATE QN_PACK="$<TARGET_FILE:qn-pack>")

# The installer's entry point, in the image of the sample installer.
qn_test(tests_entry SOURCES entry_test.cpp)
add_dependencies(tests_entry quillon-installer)
target_compile_definitions(tests_entry PRIVATE
  QN_INSTALLER="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quillon-installer"
  QN_ENTRY_OBJECT="$<TARGET_OBJECTS:qnentry>"
  QN_READELF="${CMAKE_READELF}"
  # The shipped programs are static except in sanitizer builds.
  QN_STATIC_PROGRAMS=$<NOT:$<BOOL:${QN_SANITIZED}>>)

# A batch install into a destination that another user's link leads
# elsewhere, run as root beside the user nobody.
qn_test(tests_installer_destination SOURCES installer_destination_test.cpp)
add_dependencies(tests_installer_destination quillon-installer qn)
target_compile_definitions(tests_installer_destination PRIVATE
  QN_INSTALLER="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/quillon-installer")
