# Tests of the file utilities (walk, listing, removal, copies, environment)
# and of the stand-in qn.
qn_test(tests_fileutils
  SOURCES dirs_test.cpp rmtree_test.cpp filecopy_test.cpp putenv_test.cpp qn_test.cpp
          listdir_test.cpp removetree_test.cpp treecopy_test.cpp
          walkto_test.cpp)
# The second user's side of qn's races, run as nobody through setpriv.
add_executable(qn_racer qn_racer.cpp)
set_target_properties(qn_racer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QN_TEST_BIN_DIR})
set_property(GLOBAL APPEND PROPERTY QN_TEST_PROGRAMS qn_racer)
target_compile_definitions(tests_fileutils PRIVATE QN_BIN="$<TARGET_FILE:qn>" QN_RACER="$<TARGET_FILE:qn_racer>")
add_dependencies(tests_fileutils qn qn_racer)

# The record's scan, called directly.
qn_test(tests_qn_record SOURCES qn_record_test.cpp LIBS qnproduct)
