# tests of the lines area: lines arrays, shell splitting and quoting, data buffers
qn_test(tests_lines SOURCES lines_test.cpp shellsplit_test.cpp data_test.cpp)
