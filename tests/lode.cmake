# tests of the lode area
