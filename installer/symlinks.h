// The product tree's list of links, "symlinks" at its top: the one reader of
// it, used by the installer, which makes the links (installer/links), and by
// qn-pack, which refuses a list that the installer would not follow as it is
// written (tools/treecheck). Neither prints: they judge the lines alike and
// word the outcome themselves.
//
// The list: lines TARGET|NAME. The first '|' divides a line, so a name may
// hold further '|' characters; there is no quoting. A line is read in pieces
// of at most kSymlinksPiece - 1 bytes, a longer one giving several pieces,
// each taken for a line; a piece ends at its first NUL byte (what a C string
// holds of it), and its trailing newlines and carriage returns are dropped.
// The first piece without '|' (an empty line, say) ends the list, and later
// lines are not read. The target is stored in the link as it is; the name
// is taken relative to the tree's top.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

constexpr size_t kSymlinksPiece = 2048;  // the buffer a line is read into

struct symlinks_line {
	unsigned number = 0;       // its line in the file, from 1 (the pieces of a long line share one)
	std::string bytes;         // the piece as read: its line end, and any NUL byte, included
	bool cut = false;          // the line goes on in the next piece
	std::string text;          // what the list reads of it: up to the first NUL, line end dropped
	bool ends_list = false;    // text holds no '|': the list ends here
	std::string target, name;  // text around its first '|' (empty when ends_list)
};

// Reads the list from a stream, piece by piece.
class SymlinksReader {
public:
	explicit SymlinksReader(FILE *f) : f_(f) {}
	// The next piece into *line; false at the end of the file, or on a read
	// error (ferror on the stream tells them apart).
	bool next(symlinks_line *line);

private:
	FILE *f_;
	unsigned number_ = 1;
};

// What keeps a line from making the link it seems to name, by its bytes
// alone.
enum class symlinks_fault {
	none,
	too_long,         // longer than a piece: read as several lines
	nul,              // a NUL byte: the line is read as far as it only
	no_bar,           // no '|' in a line that is not empty: the list ends there
	empty_target,     // a link holds no empty target
	empty_name,
	absolute,         // the name is absolute: outside the tree
	dotdot,           // the name has a .. component: it may climb out
	names_directory,  // the name ends in "/" or "/." (or is "."): a directory, not a link
};

// The first fault of line, or symlinks_fault::none; an empty line, which
// ends the list, has none.
symlinks_fault symlinks_line_fault(const symlinks_line &line);
// The fault of a link name by its text (the name's part of the above):
// empty_name, nul, absolute, dotdot, names_directory or none.
symlinks_fault symlink_name_fault(const std::string &name);

// The components of a link name, "." and empty ones (doubled slashes) left
// out: "./a//b/c" gives {"a", "b", "c"}. For a name without a fault the last
// is the link's own name, and those before it the directories on its way.
std::vector<std::string> link_name_components(const std::string &name);
