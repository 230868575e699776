// The lode program.
#include "lode.h"

int main(int ac, char **av) { return lode_main(ac, av); }
