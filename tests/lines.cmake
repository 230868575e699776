# tests of the lines area: lines arrays, shell splitting and quoting, data
# buffers, and the SHA-256 digest
qn_test(tests_lines SOURCES lines_test.cpp shellsplit_test.cpp data_test.cpp sha256_test.cpp)
