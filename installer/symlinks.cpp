// The reader of the product's links list (see symlinks.h).
#include "symlinks.h"

#include "fileutils.h"

#include <string.h>

bool SymlinksReader::next(symlinks_line *line)
{
	line->bytes.clear();
	// The pieces fgets would give with a buffer of kSymlinksPiece bytes,
	// read here byte by byte so that a NUL inside one is seen.
	int c = 0;
	while (line->bytes.size() < kSymlinksPiece - 1 && (c = getc(f_)) != EOF) {
		line->bytes.push_back((char)c);
		if (c == '\n') break;
	}
	if (line->bytes.empty()) return false;
	line->number = number_;
	line->cut = false;
	if (line->bytes.back() == '\n') {
		number_++;
	} else if (line->bytes.size() == kSymlinksPiece - 1 && (c = getc(f_)) != EOF) {
		line->cut = true;
		ungetc(c, f_);
	}
	line->text.assign(line->bytes.c_str());
	while (!line->text.empty() && (line->text.back() == '\n' || line->text.back() == '\r')) line->text.pop_back();
	size_t bar = line->text.find('|');
	line->ends_list = bar == std::string::npos;
	line->target = line->ends_list ? "" : line->text.substr(0, bar);
	line->name = line->ends_list ? "" : line->text.substr(bar + 1);
	return true;
}

symlinks_fault symlinks_line_fault(const symlinks_line &line)
{
	if (line.cut) return symlinks_fault::too_long;
	if (memchr(line.bytes.data(), 0, line.bytes.size())) return symlinks_fault::nul;
	if (line.ends_list) return line.text.empty() ? symlinks_fault::none : symlinks_fault::no_bar;
	if (line.target.empty()) return symlinks_fault::empty_target;
	return symlink_name_fault(line.name);
}

symlinks_fault symlink_name_fault(const std::string &name)
{
	switch (path_fault_of(name)) {
	case path_fault::none: return symlinks_fault::none;
	case path_fault::empty: return symlinks_fault::empty_name;
	case path_fault::nul: return symlinks_fault::nul;
	case path_fault::absolute: return symlinks_fault::absolute;
	case path_fault::dotdot: return symlinks_fault::dotdot;
	// The last component names what the link would be: with none, or ".",
	// the name is a directory on the way, and no link can be made at it.
	case path_fault::loose:  // only with kPathCanonical, not asked for
	case path_fault::no_name: break;
	}
	return symlinks_fault::names_directory;
}

std::vector<std::string> link_name_components(const std::string &name)
{
	std::vector<std::string> parts;
	for (size_t at = 0; at <= name.size();) {
		size_t end = name.find('/', at);
		if (end == std::string::npos) end = name.size();
		if (end > at && name.compare(at, end - at, ".") != 0) parts.push_back(name.substr(at, end - at));
		at = end + 1;
	}
	return parts;
}
