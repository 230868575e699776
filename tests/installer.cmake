# tests of the installer area
