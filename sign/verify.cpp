// Checking a minisign signature (minisign.h): what the installer and qn
// link of qnsign. It calls libsodium's Ed25519 verification and BLAKE2b
// only, by their own names: the generic crypto_sign_* and
// crypto_generichash_* units would bring key making and the random source
// along. sodium_init is not called, and need not be: it picks faster code
// for other primitives and seeds the random source, which opens
// /dev/urandom where the kernel lacks getrandom, and an installer may run
// in a root that has no /dev. Verification needs neither (and the programs
// that only check link none of it: sign/checkonly.cpp).

#include <string.h>

#include <sodium.h>

#include "minisign.h"

namespace minisign {

static_assert(sizeof(crypto_generichash_blake2b_state) <= 384, "Prehash holds libsodium's BLAKE2b state");
static_assert(alignof(crypto_generichash_blake2b_state) <= 64, "Prehash holds libsodium's BLAKE2b state");
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kPublicKeyBytes && crypto_sign_ed25519_BYTES == kSignatureBytes,
              "minisign's keys are Ed25519's");

Prehash::Prehash()
{
	crypto_generichash_blake2b_init((crypto_generichash_blake2b_state *)state_, nullptr, 0, kPrehashBytes);
}

void Prehash::update(const void *data, size_t n)
{
	crypto_generichash_blake2b_update((crypto_generichash_blake2b_state *)state_, (const unsigned char *)data, n);
}

void Prehash::final(unsigned char out[kPrehashBytes])
{
	crypto_generichash_blake2b_final((crypto_generichash_blake2b_state *)state_, out, kPrehashBytes);
}

void prehash(const void *data, size_t n, unsigned char out[kPrehashBytes])
{
	Prehash h;
	h.update(data, n);
	h.final(out);
}

const char *verify(const PublicKey &key, const Signature &sig, const unsigned char hash[kPrehashBytes])
{
	if (memcmp(key.id, sig.id, kKeyIdBytes) != 0) return "it was made with another key";
	if (crypto_sign_ed25519_verify_detached(sig.sig, hash, kPrehashBytes, key.key) != 0) return "it does not match what it signs";
	// The trusted comment is signed with the signature it follows, so that
	// neither can be moved to another file.
	std::string global((const char *)sig.sig, kSignatureBytes);
	global += sig.trusted;
	if (crypto_sign_ed25519_verify_detached(sig.global, (const unsigned char *)global.data(), global.size(), key.key) != 0)
		return "its trusted comment does not match";
	return nullptr;
}

}  // namespace minisign
