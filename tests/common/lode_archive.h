// Hand-built lode archives for the tests of lode: the entries of both
// variants, field by field as the format library writes them, with an
// Adler-32 computed from its definition.
#pragma once

#include <stdio.h>

#include <string>

#include "format.h"

namespace lodetest {

constexpr const char *kM = lodefmt::kMagicModes;  // the mode-carrying variant
constexpr const char *kP = lodefmt::kMagicPlain;  // the plain variant

// The marker that send_eof(error) writes: the end for 0, an error marker,
// the restart for 7.
inline std::string Marker(int error)
{
	char b[16];
	return std::string(b, lodefmt::put_marker(b, error));
}
inline const std::string kEnd = Marker(0);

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

// The length field of path, then path.
inline std::string Head(const std::string &path)
{
	char b[lodefmt::kLengthWidth];
	return std::string(b, lodefmt::put_length(b, path.size())) + path;
}

// The kind field of an entry of kind with its size or target length.
inline std::string Kind(lodefmt::Kind kind, size_t value)
{
	char b[lodefmt::kKindWidth];
	return std::string(b, lodefmt::put_kind(b, kind, (uint32_t)value));
}

// The checksum field of body, and a mode field.
inline std::string Sum(const std::string &body)
{
	char b[lodefmt::kSumWidth];
	return std::string(b, lodefmt::put_sum(b, Adler0(body)));
}
inline std::string Mode(unsigned mode)
{
	char b[lodefmt::kModeWidth];
	return std::string(b, lodefmt::put_mode(b, mode));
}

// A regular-file entry; mode < 0 leaves the mode field out (plain variant).
inline std::string File(const std::string &path, const std::string &data, int mode = 0644)
{
	std::string e = Head(path) + Kind(lodefmt::Kind::kFile, data.size()) + data + Sum(data);
	if (mode >= 0) e += Mode((unsigned)mode);
	return e;
}

// A symbolic-link entry: its mode field is there in both variants.
inline std::string Slnk(const std::string &path, const std::string &target)
{
	return Head(path) + Kind(lodefmt::Kind::kSymlink, target.size()) + target + Sum(target) + Mode(0777);
}

// A hard-link entry; mode < 0 leaves the mode field out.
inline std::string Hlnk(const std::string &path, const std::string &target, int mode = 0644)
{
	std::string e = Head(path) + Kind(lodefmt::Kind::kHardlink, target.size()) + target + Sum(target);
	if (mode >= 0) e += Mode((unsigned)mode);
	return e;
}

inline std::string Mstream(const std::string &entries) { return kM + entries + kEnd; }

}  // namespace lodetest
