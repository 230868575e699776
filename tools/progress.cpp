// The progress line of qn-pack on a terminal.

#include <unistd.h>

#include "pack.h"

Progress progress;
