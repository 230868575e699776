// The set of symbolic links that a reader remembers (linkset.h).
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "linkset.h"
#include "utils.h"

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t feed(uint64_t h, const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)p[i]) * kFnvPrime;
	return h;
}

// FNV-1a spreads its low bits poorly for the table's index: a final mix
// (splitmix64's) spreads every input bit over the word. 0 marks a free slot.
uint64_t finish(uint64_t h)
{
	h ^= h >> 30;
	h *= 0xbf58476d1ce4e5b9ull;
	h ^= h >> 27;
	h *= 0x94d049bb133111ebull;
	h ^= h >> 31;
	return h ? h : 1;
}

// The end of the last component of path that counts for its key (neither
// empty nor "."), 0 when there is none.
size_t keyEnd(const char *path, size_t len)
{
	size_t e = len;
	while (e > 0) {
		while (e > 0 && path[e - 1] == '/') e--;
		size_t b = e;
		while (b > 0 && path[b - 1] != '/') b--;
		if (e > b && !(e == b + 1 && path[b] == '.')) return e;
		e = b;
	}
	return 0;
}

// Walks the components of path that count for its key, hashing the key as
// it grows: visit(hash of the key so far, whether this is its last
// component) for each; visit returns true to stop early. A path with no
// such component has the empty key, visited once as its last.
template <class Visit>
void walkKey(const char *path, size_t len, Visit visit)
{
	size_t end = keyEnd(path, len);
	uint64_t h = kFnvOffset;
	bool first = true;
	for (size_t i = 0; i < end;) {
		const char *slash = (const char *)memchr(path + i, '/', end - i);
		size_t j = slash ? (size_t)(slash - path) : end;
		if (j > i && !(j == i + 1 && path[i] == '.')) {
			if (!first) h = feed(h, "/", 1);
			h = feed(h, path + i, j - i);
			first = false;
			if (visit(finish(h), j == end)) return;
		}
		i = j + 1;
	}
	if (first) visit(finish(h), true);
}

}  // namespace

LinkSet &LinkSet::operator=(LinkSet &&o) noexcept
{
	if (this != &o) {
		if (run_) munmap(run_, run_bytes_);
		run_ = std::exchange(o.run_, nullptr);
		run_len_ = std::exchange(o.run_len_, 0);
		run_bytes_ = std::exchange(o.run_bytes_, 0);
		recent_ = std::move(o.recent_);
		o.recent_.clear();
		recent_count_ = std::exchange(o.recent_count_, 0);
	}
	return *this;
}

LinkSet::~LinkSet()
{
	if (run_) munmap(run_, run_bytes_);
}

bool LinkSet::has(uint64_t h) const
{
	if (std::binary_search(run_, run_ + run_len_, h)) return true;
	if (recent_.empty()) return false;
	size_t mask = recent_.size() - 1;
	for (size_t i = h & mask;; i = (i + 1) & mask) {
		if (recent_[i] == h) return true;
		if (recent_[i] == 0) return false;
	}
}

// The table takes up to a sixteenth of the run (at least 32768 links) at a
// load of at most one half; merging costs a pass over the run, so a large
// set merges about sixteen times per doubling.
void LinkSet::add(uint64_t h)
{
	if (has(h)) return;
	size_t limit = std::max<size_t>(1 << 15, run_len_ / 16);
	if (recent_count_ >= limit) {
		merge_or_die();
		limit = std::max<size_t>(1 << 15, run_len_ / 16);
	}
	if (recent_.size() < 2 * limit) {
		size_t n = 1;
		while (n < 2 * limit) n *= 2;
		std::vector<uint64_t> grown(n, 0);
		size_t mask = n - 1;
		for (uint64_t v : recent_) {
			if (!v) continue;
			size_t i = v & mask;
			while (grown[i]) i = (i + 1) & mask;
			grown[i] = v;
		}
		recent_.swap(grown);
	}
	size_t mask = recent_.size() - 1;
	size_t i = h & mask;
	while (recent_[i]) i = (i + 1) & mask;
	recent_[i] = h;
	recent_count_++;
}

// Moves the table's hashes into the run: they are gathered and sorted at the
// front of the table, the run grows by their count, and the two sorted
// sequences are merged from the back, in place.
void LinkSet::merge_or_die()
{
	auto end = std::remove(recent_.begin(), recent_.end(), 0);
	std::sort(recent_.begin(), end);
	size_t add = (size_t)(end - recent_.begin());
	size_t need = (run_len_ + add) * sizeof(uint64_t);
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	need = (need + page - 1) / page * page;
	if (need > run_bytes_) {
		void *p = run_ ? mremap(run_, run_bytes_, need, MREMAP_MAYMOVE)
		               : mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		QN_ASSERT("../lode", kSiteLinkSetMemory, p != MAP_FAILED);
		run_ = (uint64_t *)p;
		run_bytes_ = need;
	}
	size_t a = run_len_, b = add, out = run_len_ + add;
	while (b > 0) {
		if (a > 0 && run_[a - 1] > recent_[b - 1])
			run_[--out] = run_[--a];
		else
			run_[--out] = recent_[--b];
	}
	run_len_ += add;
	std::fill(recent_.begin(), recent_.end(), 0);
	recent_count_ = 0;
}

void LinkSet::insert(const char *path, size_t len)
{
	walkKey(path, len, [&](uint64_t h, bool last) {
		if (last) add(h);
		return last;
	});
}

bool LinkSet::contains(const char *path, size_t len) const
{
	bool found = false;
	walkKey(path, len, [&](uint64_t h, bool last) {
		if (last) found = has(h);
		return last;
	});
	return found;
}

bool LinkSet::passesThrough(const char *path, size_t len) const
{
	if (empty()) return false;
	bool found = false;
	walkKey(path, len, [&](uint64_t h, bool last) {
		if (!last && has(h)) found = true;
		return found;
	});
	return found;
}

void lode_key_hashes(const char *path, size_t len, std::vector<uint64_t> &out)
{
	out.clear();
	walkKey(path, len, [&](uint64_t h, bool) {
		out.push_back(h);
		return false;
	});
}
