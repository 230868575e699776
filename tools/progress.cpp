// The progress line of qn-pack on a terminal: the library's line, in MB.

#include "pack.h"

ProgressLine progress("qn-pack: ");
