// The installer's signature and the admin's trust in it (trust.h).
//
// SECURITY: the block after the image is the signer's claim only. What a
// signature is checked with is a key the admin trusts (QN_TRUSTED_KEYS,
// else the system's list), or for an upgrade the key the installation was
// pinned to when it was installed; never the key the block carries. The
// signature covers the image digest, which has every byte of the image in
// it, so that with a trusted key named nothing of an image changed after
// it was signed is written or run: the verdict is made before the
// temporary directory is.

#include "trust.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "extractor.h"
#include "signblock.h"

namespace {

// The image digest of the installer's own file, taken once: ok, or errno.
struct OwnDigest {
	bool taken = false;
	int err = 0;
	unsigned char sha[32];
};

const OwnDigest &own_digest()
{
	static OwnDigest d;
	if (!d.taken) {
		d.taken = true;
		const int fd = own_file_descriptor();
		if (fd < 0) {
			d.err = EBADF;
		} else if (!image_digest(fd, own_image_bytes(), usable_cores(), d.sha)) {
			d.err = errno;
		}
	}
	return d;
}

OwnSignature read_own_signature()
{
	OwnSignature s;
	const int fd = own_file_descriptor();
	struct stat sb;
	if (fd < 0 || fstat(fd, &sb) != 0) {
		s.state = OwnSignature::kUnread;
		return s;
	}
	const u64 image = own_image_bytes(), size = (u64)sb.st_size;
	if (size <= image) return s;  // the image alone (a cut one is reported before this is asked)
	s.state = OwnSignature::kDamaged;
	if (size - image > kMaxSignBlock) {
		s.why = "it is " + std::to_string((unsigned long long)(size - image)) + " bytes, more than a signature block holds";
		return s;
	}
	std::string text(size - image, '\0');
	if (pread_all(fd, text.data(), text.size(), (off_t)image) != (ssize_t)text.size()) {
		s.why = std::string("it cannot be read: ") + strerror(errno);
		return s;
	}
	std::string why;
	if (const char *f = read_sign_block(text, &s.key, &s.sig, &why)) {
		s.why = f;
		return s;
	}
	s.state = OwnSignature::kSigned;
	return s;
}

std::string id_of(const minisign::PublicKey &k) { return minisign::key_id_text(k.id); }

// "trusted key A" or "trusted keys A and B", and where they are.
std::string trusted_named(const TrustVerdict &v)
{
	return std::string(v.trusted.keys.size() == 1 ? "trusted key " : "trusted keys ") + v.trusted.ids() + ", in " +
	       v.source.shown;
}

// "a trusted key A" or "one of the trusted keys A and B", where one key
// would do.
std::string a_trusted_named(const TrustVerdict &v)
{
	return (v.trusted.keys.size() == 1 ? "a " : "one of the ") + trusted_named(v);
}

// The refusal of an installer that no trusted key vouches for.
void refuse(TrustVerdict *v, const std::string &why)
{
	v->refused = true;
	v->line = why;
}

void judge(TrustVerdict *v)
{
	const OwnSignature &own = own_signature();
	if (own.state == OwnSignature::kSigned) {
		v->has_signer = true;
		v->signer = own.key;
	}
	if (!v->source.given) {
		// Nobody asked for a check: an unsigned installer is as it always
		// was, and a signed one is taken at its word (its key is what an
		// installation it makes is pinned to).
		if (own.state == OwnSignature::kSigned)
			v->line = "signed by key " + id_of(own.key) + ", not checked: no trusted key";
		else if (own.state == OwnSignature::kDamaged)
			v->line = "its signature block is damaged (" + own.why + "), not checked: no trusted key";
		return;
	}
	std::string fault = minisign::load_trusted_keys(v->source, &v->trusted);
	for (const std::string &bad : v->trusted.bad) v->notes.push_back(v->source.shown + " " + bad + "; that line is left out");
	if (!fault.empty())
		return refuse(v, "cannot read the trusted keys in " + v->source.shown + ": " + fault +
		                     "; refusing to run this installer (mend the file, or name another in QN_TRUSTED_KEYS)");
	if (v->trusted.keys.empty())
		return refuse(v, v->source.shown + " holds no public key, so no installer can be trusted; refusing to run this one");
	if (own.state == OwnSignature::kUnread)
		return refuse(v, "this installer's own file cannot be read, so its signature cannot be checked against the " +
		                     trusted_named(*v) + "; refusing to run it (make the file readable)");
	if (own.state == OwnSignature::kUnsigned)
		return refuse(v, "this installer is not signed, and only installers signed by " + a_trusted_named(*v) +
		                     " are run here; refusing to run it");
	if (own.state == OwnSignature::kDamaged)
		return refuse(v, "this installer's signature block is damaged (" + own.why + "); only installers signed by " +
		                     a_trusted_named(*v) + " are run here; refusing to run it");
	// The trusted key, not the block's: a block may name a trusted id with
	// another key of its own. A key id is a publisher's choice, not drawn
	// from the key, so two trusted keys may share one: each is tried.
	const minisign::PublicKey *key = nullptr;
	const char *why = nullptr;
	for (const minisign::PublicKey &k : v->trusted.keys) {
		if (memcmp(k.id, own.key.id, sizeof k.id) != 0) continue;
		key = &k;
		if (!(why = own_signed_by(k))) break;
	}
	if (!key)
		return refuse(v, "this installer is signed by key " + id_of(own.key) + ", which is not " + a_trusted_named(*v) +
		                     "; refusing to run it");
	if (why)
		return refuse(v, "this installer does not match its signature by trusted key " + id_of(*key) + " (" + why +
		                     "): it was changed after it was signed, or is damaged; refusing to run it (get a new copy "
		                     "from its publisher)");
	v->checked = true;
	v->signer = *key;
	v->line = "good signature from trusted key " + id_of(*key);
}

}  // namespace

const OwnSignature &own_signature()
{
	static const OwnSignature s = read_own_signature();
	return s;
}

const char *own_signed_by(const minisign::PublicKey &key)
{
	const OwnSignature &own = own_signature();
	if (own.state != OwnSignature::kSigned) return "it is not signed";
	const OwnDigest &d = own_digest();
	if (d.err) return "its own file cannot be read";
	unsigned char hash[minisign::kPrehashBytes];
	statement_prehash(own_image_bytes(), d.sha, hash);
	return minisign::verify(key, own.sig, hash);
}

namespace {

TrustVerdict &verdict()
{
	static TrustVerdict v;
	static bool made = false;
	if (!made) {
		made = true;
		v.source = minisign::trust_source();
		judge(&v);
	}
	return v;
}

}  // namespace

const TrustVerdict &own_trust() { return verdict(); }

std::string pinned_upgrade_fault(const minisign::PublicKey &pinned, const std::string &dir)
{
	// A trusted key vouches for it: the admin's word, a change of key
	// included.
	TrustVerdict &v = verdict();
	if (v.checked) return "";
	const OwnSignature &own = own_signature();
	const std::string was = dir + " was installed from an installer signed by key " + id_of(pinned);
	const std::string where = "QN_TRUSTED_KEYS (or " + std::string(minisign::kSystemTrustedKeys) + ")";
	switch (own.state) {
	case OwnSignature::kUnsigned:
		return was + ", and this installer is not signed; refusing the upgrade (get one signed by key " + id_of(pinned) +
		       " from its publisher)";
	case OwnSignature::kDamaged:
		return was + ", and this installer's signature block is damaged (" + own.why + "); refusing the upgrade";
	case OwnSignature::kUnread:
		return was + ", and this installer's own file cannot be read to check its signature; refusing the upgrade "
		             "(make the file readable)";
	case OwnSignature::kSigned: break;
	}
	if (memcmp(own.key.id, pinned.id, sizeof pinned.id) != 0)
		return was + ", and this one is signed by key " + id_of(own.key) +
		       "; refusing the upgrade. If the publisher has changed keys and you trust key " + id_of(own.key) +
		       ", add its public key to " + where + " and run the upgrade again";
	if (const char *why = own_signed_by(pinned))
		return "this installer does not match its signature by key " + id_of(pinned) + " (" + why +
		       "), to which " + dir + " is pinned: it was changed after it was signed, or is damaged; refusing the upgrade";
	// The signer is the key that checked: the block's own key is only a
	// claim, and one with the pinned id but other bytes would otherwise be
	// what the new record is pinned to.
	v.signer = pinned;
	return "";
}
