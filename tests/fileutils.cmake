# Tests of the file utilities (walk, listing, removal, copies, environment)
# and of the stand-in qn.
qn_test(tests_fileutils
  SOURCES dirs_test.cpp rmtree_test.cpp filecopy_test.cpp putenv_test.cpp qn_test.cpp
          listdir_test.cpp removetree_test.cpp treecopy_test.cpp)
target_compile_definitions(tests_fileutils PRIVATE QN_BIN="$<TARGET_FILE:qn>")
add_dependencies(tests_fileutils qn)

# The record's scan, called directly.
qn_test(tests_qn_record SOURCES qn_record_test.cpp ../product/record.cpp)
