#include "getopt.h"
