// What a program that only checks signatures (the installer, qn) links in
// place of libsodium's start-up unit.
//
// libsodium's archive is not built with a section per function, so a unit
// of it that is linked comes whole. Its BLAKE2b and base64 units call
// sodium_misuse() on a wrong argument, and that function shares its unit
// (core.o) with sodium_init(), which names the code that picks the fastest
// implementation of every primitive (Argon2, X25519, ChaCha20, Salsa20,
// Poly1305 and their SSE and AVX variants) and the random source: some 70
// KB of code that checking a signature never runs. Defined here, the
// linker has no reason to take core.o. It does what libsodium's does when
// no handler is set, which a program that never calls
// sodium_set_misuse_handler() always is: it aborts.
//
// A program that links this must not call sodium_init() (the signer's
// start(), in sign/signer.cpp): the link then fails with sodium_misuse
// defined twice, rather than taking libsodium's start-up code unseen.
//
// In the same way, libsodium's sodium_memzero, sodium_memcmp and
// sodium_is_zero, which the checking code calls, share their unit
// (utils.o) with its guarded heap, whose canary comes from the random
// source: with them the linker took the random source and the ChaCha20
// stream in all its variants (20 KB), which checking never runs. These do
// what libsodium's do: zero through explicit_bzero, which the compiler may
// not drop, and compare and test in a time that depends on the length
// alone. A program that uses libsodium's heap or random source cannot link
// this either (utils.o is then taken, and the three are defined twice).

#include <stdlib.h>
#include <string.h>

#include <sodium/core.h>
#include <sodium/utils.h>

void sodium_misuse(void)
{
	abort();
}

void sodium_memzero(void *const pnt, const size_t len)
{
	explicit_bzero(pnt, len);
}

int sodium_memcmp(const void *const b1, const void *const b2, size_t len)
{
	const volatile unsigned char *p1 = (const volatile unsigned char *)b1, *p2 = (const volatile unsigned char *)b2;
	volatile unsigned char d = 0;
	for (size_t i = 0; i < len; i++) d = d | (p1[i] ^ p2[i]);
	return (1 & ((d - 1) >> 8)) - 1;  // 0 when equal, else -1
}

int sodium_is_zero(const unsigned char *n, const size_t nlen)
{
	const volatile unsigned char *p = n;
	volatile unsigned char d = 0;
	for (size_t i = 0; i < nlen; i++) d = d | p[i];
	return 1 & ((d - 1) >> 8);  // 1 when all are zero, else 0
}
