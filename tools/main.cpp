// qn-pack, the packaging command (tools/pack).
#include "pack.h"

int main(int ac, char **av) { return pack_main(ac, av); }
