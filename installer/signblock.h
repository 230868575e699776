// The signature block of a signed installer (qnpayload): what qn-pack
// --sign appends to the image, and the installer reads back, so both share
// this one layout.
//
// The image is the file's first qn_image_size bytes (the size its entry
// compares the file's with), byte for byte as an unsigned installer has
// them. A signed installer's file goes on with the block, as text:
//
//   quillon-installer signature 1
//   untrusted comment: minisign public key 0123456789ABCDEF   the signer's
//   RWQ...                                                    public key
//   untrusted comment: signature from qn-pack secret key      a minisign
//   RUQ...                                                    signature of
//   trusted comment: Quillon 2.0 installer                    the statement
//   ...                                                       below
//
// The statement is one line, "quillon-installer image N SHA256\n": N the
// image's size, SHA256 (64 lower-case hex digits) the image digest, the
// SHA-256 of N as a 64-bit little-endian word followed by the SHA-256 of
// every kImagePiece bytes of the image in order (the last piece shorter).
// Pieces let the digest be taken on all cores; every byte of the image is
// in one: the code, the record, the carried tool, every member, the
// tables, the section headers, the padding. The public key in the block
// is the signer's claim only: an admin's trusted key, or the key an
// installation was pinned to, is what a signature is checked with.
//
// The file as a whole (image and block) is what OUT.minisig signs, for
// `minisign -V`.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "minisign.h"

// Bytes of the image in each piece of the image digest.
constexpr uint64_t kImagePiece = 1 << 20;
// The block is at most this long (minisign's comments are bounded too).
constexpr uint64_t kMaxSignBlock = 16384;

// The image digest of the first size bytes of the file open as fd, hashed
// on up to threads threads (at least one, at most eight) from a mapping of
// the file. False with errno when it cannot be mapped or is shorter.
bool image_digest(int fd, uint64_t size, int threads, unsigned char out[32]);

// The statement that the block's signature signs, and its prehash.
std::string signed_statement(uint64_t size, const unsigned char digest[32]);
void statement_prehash(uint64_t size, const unsigned char digest[32], unsigned char out[minisign::kPrehashBytes]);

// The block's text, and the block read back: the key and the signature
// (made with that key). Null, or what is wrong with it ("it is cut short",
// "its public key: it is no base64 line of a key", ...).
std::string sign_block(const minisign::PublicKey &key, const minisign::Signature &sig);
const char *read_sign_block(std::string_view text, minisign::PublicKey *key, minisign::Signature *sig,
                            std::string *why);
