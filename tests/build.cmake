# Tests of the build itself: what lands in bin/.
get_property(qn_test_programs GLOBAL PROPERTY QN_TEST_PROGRAMS)
set(qn_test_program_files "")
foreach(t IN LISTS qn_test_programs)
  list(APPEND qn_test_program_files $<TARGET_FILE:${t}>)
endforeach()
add_test(NAME BuildTest.BinHoldsOnlyTheUserPrograms
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/bin_dir.sh ${CMAKE_BINARY_DIR}/bin lode qn qn-pack quillon-installer
          -- ${qn_test_program_files})
