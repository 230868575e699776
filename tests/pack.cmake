# Tests of the packaging command, run as a process, with the installers it
# makes run in turn.

qn_test(tests_pack SOURCES pack_test.cpp)
add_dependencies(tests_pack qn-pack qn lode)
target_compile_definitions(tests_pack PRIVATE
  QN_PACK="$<TARGET_FILE:qn-pack>"
  QN_QN="$<TARGET_FILE:qn>")
