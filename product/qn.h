// The stand-in product command qn (qn.cpp says what each command does).
#pragma once

// Runs the qn command line argv[0..argc-1]; the exit status. Usage errors
// exit with status 2 from inside.
int qn_main(int argc, char **argv);
