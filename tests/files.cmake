# tests of the files area: predicates, directory creation, mapped views,
# path utilities, careful unlink and rename, the write loop, and the tree
# snapshot of the test helpers
qn_test(tests_files SOURCES fileinfo_test.cpp mkdir_test.cpp mmap_test.cpp paths_test.cpp smartrename_test.cpp
        fdio_test.cpp progress_test.cpp test_util_test.cpp)

# The probe that syscall_count.sh runs under strace to count the system calls
# of fast_getcwd and full_name. Not a test; built only when asked for.
add_executable(files_syscall_probe EXCLUDE_FROM_ALL syscall_probe.cpp)
set_target_properties(files_syscall_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QN_TEST_BIN_DIR})
target_link_libraries(files_syscall_probe PRIVATE qnutils)
