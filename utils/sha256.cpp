// SHA-256 (FIPS 180-4): the digest of the payload's members and of the files
// an installation records.
//
// sha256_init(c): c starts a new message.
// sha256_update(c, data, n): the n bytes at data are added to the message;
//   a message may be fed in pieces of any size, empty ones included.
// sha256_final(c, out): out gets the 32-byte digest of everything added
//   since sha256_init; c must be started again before another message.
// sha256_hex(digest, out): out gets the 64 lower-case hex digits and a NUL.
//
// None of them fails or allocates.
//
// sha256_fd(fd, out, bytes): the digest of what fd gives from its position
//   to its end, read in pieces of kSha256FdChunk (128 KiB, on the stack: a
//   buffer that large from the heap would be a mapping made and dropped for
//   every file); *bytes (when not null) the count hashed. 0, or -1 with
//   errno from read.
//
// On x86-64 CPUs with the SHA extensions the blocks go through those
// instructions (about six times faster), chosen once at the first block;
// elsewhere through the portable code. sha256_portable_only(true) makes
// every later block take the portable code whatever the CPU, false gives
// the choice back to the CPU: the tests run the same vectors through both.
#include "utils.h"

#include <string.h>
#include <unistd.h>

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr u32 kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u32 kStart[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline u32 ror(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

inline u32 load32(const unsigned char *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}

inline void store32(unsigned char *p, u32 v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

// One 64-byte block into the state.
void compress(u32 h[8], const unsigned char *block)
{
	u32 w[64];
	for (int i = 0; i < 16; i++) w[i] = load32(block + 4 * i);
	for (int i = 16; i < 64; i++) {
		u32 s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
		u32 s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
	for (int i = 0; i < 64; i++) {
		u32 t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
		u32 t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
		k = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	h[0] += a;
	h[1] += b;
	h[2] += c;
	h[3] += d;
	h[4] += e;
	h[5] += f;
	h[6] += g;
	h[7] += k;
}

#if defined(__x86_64__)
// n 64-byte blocks into the state, by the SHA extensions. The instructions
// keep the state as two vectors of lanes {F,E,B,A} and {H,G,D,C} (lane 0
// first); sha256rnds2 does two rounds and sha256msg1/msg2 extend the message
// schedule four words at a time.
__attribute__((target("sha,sse4.1"))) void compress_sha_ni(u32 h[8], const unsigned char *p, size_t n)
{
	const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);   // big-endian words
	__m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));       // {A,B,C,D}
	__m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));   // {E,F,G,H}
	__m128i badc = _mm_shuffle_epi32(lo, 0xb1);
	__m128i hgfe = _mm_shuffle_epi32(hi, 0x1b);
	__m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
	__m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
	for (; n > 0; n--, p += 64) {
		const __m128i abef0 = abef, cdgh0 = cdgh;
		__m128i m[4];   // m[g % 4]: the schedule's words 4g..4g+3
#pragma GCC unroll 16
		for (int g = 0; g < 16; g++) {
			__m128i &w = m[g & 3];
			if (g < 4) {
				w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)), swap);
			} else {
				const __m128i &w1 = m[(g + 1) & 3], &w2 = m[(g + 2) & 3], &w3 = m[(g + 3) & 3];
				__m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w, w1), _mm_alignr_epi8(w3, w2, 4));
				w = _mm_sha256msg2_epu32(t, w3);
			}
			__m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound + 4 * g)));
			// Two rounds leave the old {A,B,E,F} as the new {C,D,G,H}: for
			// a moment cdgh holds the new abef, and abef the new cdgh.
			cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
			abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
		}
		abef = _mm_add_epi32(abef, abef0);
		cdgh = _mm_add_epi32(cdgh, cdgh0);
	}
	__m128i abef_r = _mm_shuffle_epi32(abef, 0x1b);   // {A,B,E,F}
	__m128i ghcd = _mm_shuffle_epi32(cdgh, 0xb1);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(abef_r, ghcd, 0xf0));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(ghcd, abef_r, 8));
}

// Asked of cpuid itself: clang's __builtin_cpu_supports knows no "sha",
// and a static program may get here before libgcc's constructor ran.
bool cpu_has_sha()
{
	unsigned a, b, c, d;
	if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
	if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
	return (b & bit_SHA) != 0;
}
#endif

std::atomic<bool> portable_only{false};

// n 64-byte blocks into the state.
void compress_blocks(u32 h[8], const unsigned char *p, size_t n)
{
#if defined(__x86_64__)
	static const bool sha_ni = cpu_has_sha();
	if (sha_ni && !portable_only.load(std::memory_order_relaxed)) {
		compress_sha_ni(h, p, n);
		return;
	}
#endif
	for (; n > 0; n--, p += 64) compress(h, p);
}

}  // namespace

void sha256_portable_only(bool on) { portable_only.store(on, std::memory_order_relaxed); }

void sha256_init(sha256_ctx *c)
{
	memcpy(c->state, kStart, sizeof c->state);
	c->bytes = 0;
	c->fill = 0;
}

void sha256_update(sha256_ctx *c, const void *data, size_t n)
{
	if (n == 0) return;   // data may then be null, which memcpy must never see
	const unsigned char *p = static_cast<const unsigned char *>(data);
	c->bytes += n;
	if (c->fill) {   // complete the block begun by an earlier piece
		size_t take = sizeof c->block - c->fill;
		if (take > n) take = n;
		memcpy(c->block + c->fill, p, take);
		c->fill += take;
		p += take;
		n -= take;
		if (c->fill < sizeof c->block) return;
		compress_blocks(c->state, c->block, 1);
		c->fill = 0;
	}
	size_t blocks = n / sizeof c->block;
	if (blocks) compress_blocks(c->state, p, blocks);
	p += blocks * sizeof c->block;
	n -= blocks * sizeof c->block;
	memcpy(c->block, p, n);
	c->fill = n;
}

void sha256_final(sha256_ctx *c, unsigned char out[32])
{
	// The padding: one 1 bit, zeros up to 56 bytes into a block, then the
	// message's length in bits as a big-endian 64-bit number.
	u64 bits = c->bytes * 8;
	unsigned char pad[72] = {0x80};
	size_t padlen = (c->fill < 56 ? 56 : 120) - c->fill;
	for (int i = 0; i < 8; i++) pad[padlen + i] = (unsigned char)(bits >> (56 - 8 * i));
	sha256_update(c, pad, padlen + 8);
	for (int i = 0; i < 8; i++) store32(out + 4 * i, c->state[i]);
}

void sha256_hex(const unsigned char digest[32], char out[65])
{
	static const char kHex[] = "0123456789abcdef";
	for (int i = 0; i < 32; i++) {
		out[2 * i] = kHex[digest[i] >> 4];
		out[2 * i + 1] = kHex[digest[i] & 15];
	}
	out[64] = 0;
}

int sha256_fd(int fd, unsigned char out[32], u64 *bytes)
{
	sha256_ctx c;
	sha256_init(&c);
	unsigned char buf[kSha256FdChunk];
	for (;;) {
		ssize_t n = read_all(fd, buf, sizeof buf);
		if (n < 0) return -1;
		sha256_update(&c, buf, (size_t)n);
		if ((size_t)n < sizeof buf) break;
	}
	if (bytes) *bytes = c.bytes;  // before final, which adds the padding
	sha256_final(&c, out);
	return 0;
}
