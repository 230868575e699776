// qn's entry point: the commands are qn.cpp's.
#include "qn.h"

int main(int argc, char **argv) { return qn_main(argc, argv); }
