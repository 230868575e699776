# Tests of the build itself: what lands in bin/, the manual pages and their
# installation, the installing of missing Debian packages, and the check of
# commit subjects.
get_property(qn_test_programs GLOBAL PROPERTY QN_TEST_PROGRAMS)
set(qn_test_program_files "")
foreach(t IN LISTS qn_test_programs)
  list(APPEND qn_test_program_files $<TARGET_FILE:${t}>)
endforeach()
add_test(NAME BuildTest.BinHoldsOnlyTheUserPrograms
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/bin_dir.sh ${CMAKE_BINARY_DIR}/bin lode qn qn-pack quillon-installer
          -- ${qn_test_program_files} $<TARGET_FILE:qn-prelink> $<TARGET_FILE:quillon-installer-prelinked>)
add_test(NAME BuildTest.ManPagesHaveNoWarnings
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_pages.sh lint ${CMAKE_SOURCE_DIR}/man)
add_test(NAME BuildTest.ManPagesAreInstalled
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_pages.sh installed ${CMAKE_SOURCE_DIR}/man ${CMAKE_BINARY_DIR})
# The stand-in qn's page lives beside it in product/ and is not installed
# with the kit: the real product brings its own.
add_test(NAME BuildTest.ProductManPageHasNoWarnings
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/man_pages.sh lint ${CMAKE_SOURCE_DIR}/product)
set_tests_properties(BuildTest.ManPagesHaveNoWarnings BuildTest.ManPagesAreInstalled
  BuildTest.ProductManPageHasNoWarnings PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME BuildTest.MissingPackagesAreInstalledOrNamed
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/packages_test.sh ${CMAKE_SOURCE_DIR})
add_test(NAME BuildTest.CommitSubjectsAreChecked
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/commit_msg_test.sh ${CMAKE_SOURCE_DIR})
