# tests of the lode area: the option parser, the stream format, lode's internal units and the
# built lode program
qn_test(tests_lode SOURCES getopt_test.cpp format_test.cpp lode_units_test.cpp lode_test.cpp lode_roundtrip_test.cpp
        lode_parallel_test.cpp lode_grows_test.cpp
        LIBS lodecore)
# LODE_SANITIZED: the lode under test carries a sanitizer's runtime, which
# needs descriptors of its own.
target_compile_definitions(tests_lode PRIVATE LODE_BIN="$<TARGET_FILE:lode>" LODE_MAN="${CMAKE_SOURCE_DIR}/man/lode.1"
                           LODE_SANITIZED=$<BOOL:${QN_SANITIZED}>)
add_dependencies(tests_lode lode)
