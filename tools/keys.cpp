// qn-pack's keys: --keygen PREFIX makes a key pair in minisign's formats,
// --sign KEYFILE signs the installer with a minisign secret key (its
// password from QN_PACK_PASSWORD_FILE or the terminal), embedding the
// signature block (installer/signblock.h) and writing OUTPUT.minisig, a
// signature of the whole file that `minisign -V` checks.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "minisign.h"
#include "pack.h"
#include "signblock.h"
#include "utils.h"

namespace {

// A password is a line of at most this many bytes, as minisign takes it.
constexpr size_t kMaxPassword = 1024;

// The first line of QN_PACK_PASSWORD_FILE, without its line end.
std::string password_from_file_or_die(const char *path)
{
	std::string text;
	std::string fault = minisign::read_small_file(path, kMaxPassword + 2, &text);
	if (!fault.empty() && fault != "it is empty") die("cannot read the password in %s (QN_PACK_PASSWORD_FILE): %s", path, fault.c_str());
	size_t nl = text.find('\n');
	if (nl != std::string::npos) text.resize(nl);
	if (!text.empty() && text.back() == '\r') text.pop_back();
	if (text.size() > kMaxPassword) die("the password in %s (QN_PACK_PASSWORD_FILE) is longer than %zu bytes", path, kMaxPassword);
	return text;
}

// One line read from the terminal with its echo off, after prompt.
bool ask_terminal(const char *prompt, std::string *line)
{
	qn::Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (!tty) return false;
	struct termios old, quiet;
	if (tcgetattr(tty.get(), &old) != 0) return false;
	quiet = old;
	quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
	pack_run.progress.clear();
	if (write_all(tty.get(), prompt, strlen(prompt)) != 0) return false;
	{
		qn::HeldInterrupts hold;  // the echo comes back whatever happens
		tcsetattr(tty.get(), TCSAFLUSH, &quiet);
		line->clear();
		char c;
		ssize_t n;
		while ((n = read(tty.get(), &c, 1)) == 1 && c != '\n' && line->size() <= kMaxPassword) line->push_back(c);
		tcsetattr(tty.get(), TCSAFLUSH, &old);
	}
	(void)!write(tty.get(), "\n", 1);
	return true;
}

// The password: from QN_PACK_PASSWORD_FILE when it is set, else asked on
// the terminal (twice when it is a new one).
std::string password_or_die(const std::string &what, bool twice)
{
	if (const char *file = getenv("QN_PACK_PASSWORD_FILE")) return password_from_file_or_die(file);
	std::string prompt = "qn-pack: password for " + what + ": ", pw, again;
	if (!ask_terminal(prompt.c_str(), &pw))
		die("%s needs a password and there is no terminal to ask it on: set QN_PACK_PASSWORD_FILE to a file that holds "
		    "it",
		    what.c_str());
	if (pw.size() > kMaxPassword) die("the password is longer than %zu bytes", kMaxPassword);
	if (twice) {
		if (!ask_terminal("qn-pack: the same password again: ", &again)) die("cannot read the password again");
		if (again != pw) die("the two passwords differ");
	}
	return pw;
}

// A file made exclusively with mode, holding text; false with errno, and
// nothing left, when it cannot be.
bool write_new_file(const std::string &name, const std::string &text, mode_t mode)
{
	qn::Fd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
	if (!fd) return false;
	if (fchmod(fd.get(), mode) != 0 || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
	    close(fd.release()) != 0) {
		int err = errno;
		unlink(name.c_str());
		errno = err;
		return false;
	}
	return true;
}

// The version as a trusted comment holds it: one line of plain text.
std::string comment_text(const char *padded, size_t n)
{
	std::string s(padded, strnlen(padded, n));
	for (char &c : s)
		if ((unsigned char)c < ' ' || c == 0x7f) c = '?';
	return s;
}

}  // namespace

int keygen_main(const std::string &prefix)
{
	pack_run.nothing_written = "no key written";
	if (!minisign::start()) die("libsodium cannot start");
	const std::string secret = prefix + ".key", pub = prefix + ".pub";
	for (const std::string &name : {secret, pub}) {
		struct stat sb;
		if (lstat(name.c_str(), &sb) == 0) die("%s exists already: not replacing a key; choose another PREFIX", name.c_str());
		if (errno != ENOENT) cannot_write_or_die(name, errno);
	}
	const std::string pw = password_or_die("the new key " + secret, true);
	minisign::SecretKey key;
	if (!minisign::generate_key(&key)) die("cannot make a key: the random source failed");
	const std::string text = minisign::secret_key_file(key, pw);
	if (text.empty()) die("cannot encrypt the key with its password (scrypt failed: too little memory?)");
	// Made with the interrupts held, so that an interrupt leaves both or
	// neither.
	qn::HeldInterrupts hold;
	if (!write_new_file(secret, text, 0600)) cannot_write_or_die(secret, errno);
	if (!write_new_file(pub, minisign::public_key_file(key.public_key()), 0644)) {
		int err = errno;
		unlink(secret.c_str());
		cannot_write_or_die(pub, err);
	}
	const std::string id = minisign::key_id_text(key.id);
	if (pw.empty()) fprintf(stderr, "qn-pack: the secret key is not encrypted (the password is empty)\n");
	fprintf(stderr, "qn-pack: made key %s: %s (secret, keep it to yourself) and %s (public, for the admins)\n",
	        id.c_str(), secret.c_str(), pub.c_str());
	return 0;
}

SigningKey signing_key_or_die(const std::string &keyfile)
{
	if (!minisign::start()) die("libsodium cannot start");
	std::string text;
	std::string fault = minisign::read_small_file(keyfile.c_str(), minisign::kMaxKeyFile, &text);
	if (!fault.empty()) die("cannot use the secret key %s: %s", keyfile.c_str(), fault.c_str());
	minisign::SecretKeyFile file;
	if (const char *f = minisign::read_secret_key_file(text, &file))
		die("cannot use the secret key %s: %s", keyfile.c_str(), f);
	const std::string pw = file.encrypted ? password_or_die("the secret key " + keyfile, false) : "";
	SigningKey key(new minisign::SecretKey);
	if (const char *f = minisign::open_secret_key(file, pw, key.get()))
		die("cannot use the secret key %s: %s", keyfile.c_str(), f);
	return key;
}

void sign_installer_or_die(PackRun &run, FILE *out, const minisign::SecretKey &key, const struct payload_manifest &record)
{
	const std::string name = run.outtmp_path;
	if (fflush(out) != 0) cannot_write_or_die(name, errno);
	const int fd = fileno(out);
	struct stat sb;
	if (fstat(fd, &sb) != 0) die("cannot read %s: %s", name.c_str(), strerror(errno));
	const uint64_t size = (uint64_t)sb.st_size;  // the image, as its entry knows it
	// "installer of Quillon 2.0" (a version that names the product already
	// is not preceded by it again).
	const std::string product = comment_text(record.product, sizeof record.product),
	                  version = comment_text(record.version, sizeof record.version);
	const std::string trusted =
		"installer of " + (version.compare(0, product.size() + 1, product + " ") == 0 ? version : product + " " + version);
	const std::string untrusted = "signature from qn-pack, key " + minisign::key_id_text(key.id);

	// The block: the image digest's statement signed, after the image.
	unsigned char digest[32], hash[minisign::kPrehashBytes];
	if (!image_digest(fd, size, usable_cores(), digest)) die("cannot read %s: %s", name.c_str(), strerror(errno));
	statement_prehash(size, digest, hash);
	const std::string block = sign_block(key.public_key(), minisign::sign(key, hash, trusted, untrusted));
	if (pwrite_all(fd, block.data(), block.size(), (off_t)size) != 0) cannot_write_or_die(name, errno);

	// OUTPUT.minisig: the whole file, block included, as minisign -V reads it.
	minisign::Prehash whole;
	const uint64_t total = size + block.size();
	std::unique_ptr<unsigned char[]> buf(new unsigned char[kImagePiece]);
	for (uint64_t at = 0; at < total;) {
		const size_t n = (size_t)std::min<uint64_t>(kImagePiece, total - at);
		if (pread_all(fd, buf.get(), n, (off_t)at) != (ssize_t)n) die("cannot read %s: %s", name.c_str(), strerror(errno));
		whole.update(buf.get(), n);
		at += n;
	}
	whole.final(hash);
	FILE *sig = create_signature_or_die(run);
	const std::string text = minisign::signature_file(minisign::sign(key, hash, trusted, untrusted));
	write_or_die(sig, text.data(), text.size(), run.sigtmp_path);
	if (fclose(sig) != 0) cannot_write_or_die(run.sigtmp_path, errno);
}
