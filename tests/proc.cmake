# tests of the proc area
