# tests of the files area
