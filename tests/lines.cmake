# tests of the lines area
