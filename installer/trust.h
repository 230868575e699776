// The installer's signature and the admin's trust in it (trust.cpp), below
// the flows: nothing here prints or exits. The flows (extractor.cpp,
// inspect.cpp) ask own_trust() before anything is written or run, and
// report its refusal.
#pragma once

#include <string>
#include <vector>

#include "minisign.h"

// What the image's signature block (signblock.h) says.
struct OwnSignature {
	// kUnread: the installer's file cannot be read (one its user may run
	// but not read), so whether it is signed is not known.
	enum State { kUnsigned, kSigned, kDamaged, kUnread } state = kUnsigned;
	minisign::PublicKey key;  // kSigned: the key it names
	minisign::Signature sig;
	std::string why;          // kDamaged: what is wrong with it
};
// The installer's own block, read once from its file.
const OwnSignature &own_signature();

// Whether the installer's signature is key's: its statement's signature
// checked with key, over the digest of the whole image (taken once, on all
// cores, from the installer's own file). Null, or why not.
const char *own_signed_by(const minisign::PublicKey &key);

// The verdict on this installer: the admin's trusted keys (QN_TRUSTED_KEYS,
// else the system's list when it exists) against its signature.
struct TrustVerdict {
	minisign::TrustSource source;
	minisign::TrustedKeys trusted;
	bool refused = false;
	// Refused: why, one line. Else what --info says of the signature:
	// "good signature from trusted key ID", "signed by key ID, not
	// checked: no trusted key", or "" for an unsigned installer that
	// nobody asked to check.
	std::string line;
	std::vector<std::string> notes;  // the trusted keys' bad lines, named
	bool checked = false;            // a trusted key vouches for it
	bool has_signer = false;         // signer: the key it is signed with
	minisign::PublicKey signer;      // (checked, the pinned key that checked, or claimed by the block)
};
// Made at the first call; every later one gets the same.
const TrustVerdict &own_trust();

// An upgrade over the installation dir, which was installed from an
// installer signed by pinned, judged on own_trust(): "" when this installer
// may replace it (a trusted key vouches for it, or pinned itself signed it:
// then pinned is the verdict's signer, whatever key the block names), else
// the refusal, naming both keys and what to do.
std::string pinned_upgrade_fault(const minisign::PublicKey &pinned, const std::string &dir);
