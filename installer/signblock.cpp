// The signature block of a signed installer and the image digest it signs
// (signblock.h).

#include "signblock.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "utils.h"

namespace {

constexpr std::string_view kMagic = "quillon-installer signature 1\n";
// At most this many threads take the image digest: a 10 MB image takes
// about 7 ms on one core (SHA-256 in the CPU's instructions) and some 2 ms
// on four, and more threads add their start to little work.
constexpr uint64_t kDigestThreads = 8;

}  // namespace

bool image_digest(int fd, uint64_t size, int threads, unsigned char out[32])
{
	const uint64_t pieces = (size + kImagePiece - 1) / kImagePiece;
	std::vector<unsigned char> digests(pieces * 32);
	// The file mapped rather than read: no copy of the bytes, and each piece
	// leaves the resident set once hashed (the mapping is the file's and
	// only read), so memory stays flat whatever the size.
	struct stat sb;
	if (fstat(fd, &sb) != 0) return false;
	if ((uint64_t)sb.st_size < size) {
		errno = EIO;  // a file cut under us
		return false;
	}
	void *map = size ? mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
	if (map == MAP_FAILED) return false;
	const unsigned char *bytes = (const unsigned char *)map;
	std::atomic<uint64_t> next{0};
	// Each worker takes the next piece and hashes it into its slot.
	auto body = [&](int) {
		for (uint64_t i; (i = next++) < pieces;) {
			const uint64_t at = i * kImagePiece, n = size - at < kImagePiece ? size - at : kImagePiece;
			sha256_ctx h;
			sha256_init(&h);
			sha256_update(&h, bytes + at, (size_t)n);
			sha256_final(&h, &digests[i * 32]);
			(void)madvise((void *)(bytes + at), (size_t)n, MADV_DONTNEED);  // only ever a saving
		}
	};
	// Past a few threads the start of another costs more than its share.
	const int n = (int)std::min<uint64_t>({threads < 1 ? 1 : (uint64_t)threads, pieces ? pieces : 1, kDigestThreads});
	// Fewer threads than asked, none even, leave the rest to this one.
	std::vector<std::thread> workers = n > 1 ? start_workers(n - 1, body) : std::vector<std::thread>{};
	body(n - 1);
	for (auto &t : workers) t.join();
	if (map) munmap(map, (size_t)size);
	unsigned char word[8];
	store_le64(word, size);
	sha256_ctx h;
	sha256_init(&h);
	sha256_update(&h, word, sizeof word);
	sha256_update(&h, digests.data(), digests.size());
	sha256_final(&h, out);
	return true;
}

std::string signed_statement(uint64_t size, const unsigned char digest[32])
{
	char hex[65];
	sha256_hex(digest, hex);
	return "quillon-installer image " + std::to_string((unsigned long long)size) + " " + hex + "\n";
}

void statement_prehash(uint64_t size, const unsigned char digest[32], unsigned char out[minisign::kPrehashBytes])
{
	const std::string s = signed_statement(size, digest);
	minisign::prehash(s.data(), s.size(), out);
}

std::string sign_block(const minisign::PublicKey &key, const minisign::Signature &sig)
{
	return std::string(kMagic) + minisign::public_key_file(key) + minisign::signature_file(sig);
}

const char *read_sign_block(std::string_view text, minisign::PublicKey *key, minisign::Signature *sig,
                            std::string *why)
{
	if (text.substr(0, kMagic.size()) != kMagic) {
		if (kMagic.substr(0, text.size()) == text) return "it is cut short";
		return "it does not begin as a signature block does";
	}
	text.remove_prefix(kMagic.size());
	// Two lines of the key, four of the signature, each ended.
	size_t ends[6], at = 0;
	for (size_t &e : ends) {
		e = text.find('\n', at);
		if (e == std::string_view::npos) return "it is cut short";
		at = e + 1;
	}
	if (at != text.size()) return "it goes on after its signature";
	if (const char *f = minisign::read_public_key_file(text.substr(0, ends[1] + 1), key)) {
		*why = std::string("its public key: ") + f;
		return why->c_str();
	}
	if (const char *f = minisign::read_signature_file(text.substr(ends[1] + 1), sig)) {
		*why = std::string("its signature: ") + f;
		return why->c_str();
	}
	if (memcmp(key->id, sig->id, sizeof key->id) != 0) return "its signature was made with another key than the one it names";
	return nullptr;
}
