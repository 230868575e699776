// lode's unit lode/lode, compiled into the fuzz targets with its main renamed
// to lode_main (the build defines main=lode_main for this file).
#include "../lode/lode.cpp"
