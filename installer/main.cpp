// The installer's program: everything it does is installer_main's.
#include "extractor.h"

int main(int ac, char **av) { return installer_main(ac, av); }
