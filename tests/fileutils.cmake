# tests of the fileutils area
