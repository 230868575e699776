#include "fileutils.h"
#include "utils.h"
