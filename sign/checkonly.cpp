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

#include <stdlib.h>

#include <sodium/core.h>

void sodium_misuse(void)
{
	abort();
}
