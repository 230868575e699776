// Hand-built lode archives for the tests of lode: the entries of both
// variants, field by field, with an Adler-32 computed from its definition.
#pragma once

#include <stdio.h>

#include <string>

namespace lodetest {

constexpr const char *kM = "LODE vm1.4";  // the mode-carrying variant
constexpr const char *kP = "LODE v 1.4";  // the plain variant
constexpr const char *kEnd = "   0";

// Adler-32 from 0, straight from its definition: an oracle independent of
// the library lode uses.
inline unsigned Adler0(const std::string &s)
{
	unsigned s1 = 0, s2 = 0;
	for (unsigned char b : s) {
		s1 = (s1 + b) % 65521;
		s2 = (s2 + s1) % 65521;
	}
	return s2 * 65536 + s1;
}

inline std::string Fmt(const char *fmt, unsigned v)
{
	char b[256];
	snprintf(b, sizeof b, fmt, v);
	return b;
}

inline std::string Head(const std::string &path) { return Fmt("%04u", path.size()) + path; }

// A regular-file entry; mode < 0 leaves the mode field out (plain variant).
inline std::string File(const std::string &path, const std::string &data, int mode = 0644)
{
	std::string e = Head(path) + Fmt("%010u", data.size()) + data + Fmt("%010u", Adler0(data));
	if (mode >= 0) e += Fmt("%03o", mode);
	return e;
}

// A symbolic-link entry: its mode field is there in both variants.
inline std::string Slnk(const std::string &path, const std::string &target)
{
	return Head(path) + "SLNK00" + Fmt("%04u", target.size()) + target + Fmt("%010u", Adler0(target)) + "777";
}

// A hard-link entry; mode < 0 leaves the mode field out.
inline std::string Hlnk(const std::string &path, const std::string &target, int mode = 0644)
{
	std::string e = Head(path) + "HLNK00" + Fmt("%04u", target.size()) + target + Fmt("%010u", Adler0(target));
	if (mode >= 0) e += Fmt("%03o", mode);
	return e;
}

inline std::string Mstream(const std::string &entries) { return kM + entries + kEnd; }

}  // namespace lodetest
