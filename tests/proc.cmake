# Tests of process spawning, command pipelines, the child-process runner and
# the interrupt guard.

# A probe that reports its argv[0], open descriptors and session.
add_executable(proc_probe proc_probe.cpp)
set_target_properties(proc_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QN_TEST_BIN_DIR})
set_property(GLOBAL APPEND PROPERTY QN_TEST_PROGRAMS proc_probe)

qn_test(tests_proc SOURCES spawn_test.cpp system_test.cpp runner_test.cpp interrupt_test.cpp threads_test.cpp)
add_dependencies(tests_proc proc_probe)
target_compile_definitions(tests_proc PRIVATE PROC_PROBE="$<TARGET_FILE:proc_probe>")
