// The symbolic links that a reader of an archive remembers without making
// them (lode's list mode, the installer's check), so that a later path
// through one of them is refused as extraction would refuse it. Part of the
// format library: every reader judges an archive's names with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

// The site of the report of a link set that cannot grow: a failed assertion
// at "../lode:140".
constexpr int kSiteLinkSetMemory = 140;

// The 64-bit hashes of the keys of path's leading components, one for each
// component that counts ("a/./b/c" gives those of "a", "a/b", "a/b/c"),
// into out; the last is the hash of the whole key.
void lode_key_hashes(const char *path, size_t len, std::vector<uint64_t> &out);

// The symbolic links that list mode would have made, remembered so that a
// later path through one of them is refused as input mode would refuse it.
// A link is kept as a 64-bit hash of its key (the path without "."
// components and doubled slashes): most of them in one sorted run, which
// grows in place (mremap) and is searched by bisection, the newest in a
// small open-addressed table that is merged into the run when it fills. So
// a link costs about 9 bytes whatever the length of its name. Two different
// keys share a hash with a chance of about 2^-64 per pair; such a collision
// can only make list mode refuse a path that input mode would take, never
// let one through.
class LinkSet {
public:
	LinkSet() = default;
	LinkSet(const LinkSet &) = delete;
	LinkSet &operator=(const LinkSet &) = delete;
	LinkSet(LinkSet &&o) noexcept { *this = std::move(o); }
	LinkSet &operator=(LinkSet &&o) noexcept;
	~LinkSet();

	// Remembers the link named by path (len bytes).
	void insert(const char *path, size_t len);
	// Whether path (len bytes) names a remembered link.
	bool contains(const char *path, size_t len) const;
	// Whether a directory on the way to path (a proper prefix of whole
	// components) is a remembered link.
	bool passesThrough(const char *path, size_t len) const;
	bool empty() const { return size() == 0; }
	size_t size() const { return run_len_ + recent_count_; }
	// The memory the set holds.
	size_t bytes() const { return run_bytes_ + recent_.capacity() * sizeof(uint64_t); }

private:
	bool has(uint64_t h) const;
	void add(uint64_t h);
	void merge_or_die();

	uint64_t *run_ = nullptr;  // sorted; a mapping of run_bytes_
	size_t run_len_ = 0, run_bytes_ = 0;
	std::vector<uint64_t> recent_;  // 0: free; a power of two in size
	size_t recent_count_ = 0;
};
