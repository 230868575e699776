// The units of qn-pack, the packaging command: the flow (tools/pack), its
// command line (tools/options), what a run writes and removes (tools/workdir)
// and the steps. Every `..._or_die` step reports a failure with die(), which
// removes what the run made and exits with status 1.
#pragma once

#include <elf.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "minisign.h"
#include "payload.h"
#include "utils.h"

// ------------------------------------------------------------------ tools/pack

// The flow: the steps of making an installer, in order.
int pack_main(int ac, char **av);

// --------------------------------------------------------------- tools/options

struct Architecture;
// The codec of the payload (--codec): gzip members at level 6, the default,
// or zstd frames at the level asked for (kZstdDefaultLevel when none).
struct PackCodec {
	payload_codec codec = payload_codec::gzip;
	int level = 6;
};
// The level of --codec zstd when none is named: the highest that packs
// /usr/lib/python3.11 on all cores in at most twice the time of gzip (see
// docs/performance.md for the measurement).
constexpr int kZstdDefaultLevel = 12;

struct PackOptions {
	std::string tool;  // the archive tool to carry (-t); empty: the kit's lode
	std::string sign;  // the secret key to sign with (--sign); empty: unsigned
	std::string keygen;  // --keygen PREFIX: make a key pair, nothing else
	std::string product, output;
	const Architecture *arch = nullptr;  // --arch; nullptr: the architecture of the tree's qn
	PackCodec codec;
};
// The command line, or the usage message and exit status 2 (--help: the
// help text and 0). -c and QN_PACK_CXX are taken and said to be ignored.
PackOptions parse_options_or_exit(int ac, char **av);

// --------------------------------------------------------------- tools/workdir

// What one run of qn-pack has made and shows: the work directory and the
// installer being written (until it is renamed into place), removed at
// every exit, and the progress line, cleared before every message. The
// names are kept in fixed buffers, since the interrupt guard's handler
// removes them too.
struct PackRun {
	char workdir_path[PATH_MAX] = "";
	char outtmp_path[PATH_MAX] = "";
	char sigtmp_path[PATH_MAX] = "";  // OUTPUT.minisig being written
	std::string workdir;  // workdir_path, for building names
	std::string tmproot;  // the real name of the directory TMPDIR named (or /tmp), where workdir is made
	bool tmpdir_set = false;  // whether TMPDIR named it
	std::string output;   // OUTPUT's absolute name, once its temporary file is made
	ProgressLine progress{"qn-pack: "};
	const char *nothing_written = "no installer written";  // what die() says is left undone
};
// The run of this process. Global, as the two ways out must reach it with
// nothing passed to them: die(), which every step may call, and the
// interrupt guard's handler, a function of no argument. The steps are given
// the run (or its progress line) instead of reaching it here.
extern PackRun pack_run;

// "qn-pack: MESSAGE; no installer written" (or the run's nothing_written)
// on standard error, then the clean-up and _exit status 1.
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void write_or_die(FILE *out, const void *buf, size_t n, const std::string &name);
// "cannot write NAME: WHY" by die(), but a file system without room (err
// ENOSPC or EDQUOT) is named as what to mend: TMPDIR, with its name, for
// the work directory's files; the OUTPUT's directory for the installer
// and its signature. Never blames the product.
[[noreturn]] void cannot_write_or_die(const std::string &name, int err);
// After a step whose program wrote into the work directory failed (what:
// "lode could not archive PRODUCT (exit status 1)"): when TMPDIR's file
// system has no room left (less than kFullBelow bytes free to us, or no
// inode), the stop says that TMPDIR is full and what to do instead.
constexpr uint64_t kFullBelow = 1u << 20;
void stop_if_work_directory_full(const PackRun &run, const std::string &what);
// Removes what the run made. Async-signal-safe (system calls and
// remove_tree_at), and harmless when run again.
void pack_cleanup();
// The interrupt guard's clean-up: the progress line is ended first.
void pack_cleanup_after_signal();

// The directory part of a path, by the library's dirname.
std::string directory_of(const std::string &path);
// The output's absolute name, whatever directory the steps' programs run in.
std::string output_path_or_die(const std::string &output);
// The installer and the work directory outside the tree that is archived:
// one inside it would be packed into the installer, the output into the
// next one made from the tree, the work directory while it is written.
void check_outside_tree_or_die(const std::string &root, const std::string &target);
// A fresh work directory under TMPDIR, by its absolute name, since the
// archive tool runs in the tree and writes here (a relative TMPDIR would
// miss it); TMPDIR then names it, for the programs the steps run.
void make_work_directory_or_die(PackRun &run);
// The installer's temporary file next to target, made and taken note of for
// the clean-up with the interrupts held; one that comes while it is written
// ends qn-pack with the clean-up.
FILE *create_installer_or_die(PackRun &run, const std::string &target);
// The signature file OUTPUT.minisig under a temporary name next to it,
// made like the installer's (after create_installer_or_die).
FILE *create_signature_or_die(PackRun &run);
// The written installer renamed into place, with the modes the umask
// leaves, after its OUTPUT.minisig when there is one. Returns with the
// interrupts held.
void put_installer_in_place_or_die(PackRun &run, FILE *out, const std::string &target);

// ------------------------------------------------------------------ tools/keys

// --keygen PREFIX: PREFIX.key (mode 0600) and PREFIX.pub, a new key pair in
// minisign's formats, neither replacing a file; the secret key encrypted
// with a password from QN_PACK_PASSWORD_FILE or the terminal (not when
// that is empty). The exit status.
int keygen_main(const std::string &prefix);
// The minisign secret key in keyfile, opened (its password, when it has
// one, from QN_PACK_PASSWORD_FILE or the terminal): checked before
// anything is written.
using SigningKey = std::unique_ptr<minisign::SecretKey>;
SigningKey signing_key_or_die(const std::string &keyfile);
// The installer written into out (run.outtmp_path, the image whole) signed
// with key: the signature block after the image, and OUTPUT.minisig of
// the whole file, under its temporary name, for
// put_installer_in_place_or_die.
void sign_installer_or_die(PackRun &run, FILE *out, const minisign::SecretKey &key,
                           const struct payload_manifest &record);

// What is made and taken note of for the clean-up is made with the
// interrupts held (qn::HeldInterrupts, utils/internal.h), since the interrupt
// guard's clean-up runs where the signal lands; threads are started inside
// such a hold (start_workers), so that the signals reach only the main
// thread, whose steps the clean-up knows.

// ------------------------------------------------------------- tools/treecheck

// The tree at dir (rel: its path in the archive) holds only what the archive
// carries; adds the regular files' sizes to *bytes.
void check_tree_or_die(const std::string &dir, const std::string &rel, uint64_t *bytes);
// A warning when the directory path, of the given mode, is installed with
// another mode (the archive carries none for directories).
void directory_mode_note(const std::string &path, mode_t mode);
// An executable regular file qn at the tree's top.
void check_product_command_or_die(const std::string &root);
// A "symlinks" list at the tree's top whose every link the installer makes
// as it is written: inside the tree, at a free name, in a directory there.
void check_symlinks_list_or_die(const std::string &root);
// The same as a result: "" and the links the list makes (names cleaned of
// "." components and doubled slashes, in the list's order), or the message
// that names the first line the installer would not follow as written.
// *unread_after, when given: the number of the empty line that ends the
// list when a line after it holds anything, else 0.
struct ListedLink {
	std::string name, target;
};
std::string symlinks_list_fault(const std::string &root, std::vector<ListedLink> *links,
                                unsigned *unread_after = nullptr);

// ------------------------------------------------------------- tools/treetimes

// SOURCE_DATE_EPOCH, when set: later times are taken as it, so that a tree
// checked out or built anew packs to the same bytes. A value that is not a
// whole number of seconds stops qn-pack.
struct Clamp {
	bool on = false;
	int64_t sec = 0;
};
Clamp source_date_epoch_or_die();

// The times table (installer/times.h) of the tree at root: every regular
// file and every directory the archive carries (one with a file or a link
// below it), the top included, their modification times clamped.
std::string tree_times_or_die(const std::string &root, const Clamp &clamp);

// -------------------------------------------------------------- tools/relocate

// What the payload record says of the archive.
struct ArchiveStats {
	uint64_t size = 0;         // bytes of the archive
	uint64_t entries = 0;      // files, symbolic links and hard links
	uint64_t directories = 0;  // distinct parents of entries, "quillon" included
	uint64_t file_bytes = 0;   // sum of the files' sizes
	uint64_t block_bytes = 0;  // the same, each rounded up to 4096 bytes
};

// Copies lode's archive of the tree (paths "./...") from raw to ball with
// its paths under "quillon/", and counts what it holds; tree_bytes is the
// files' total, for the progress line.
ArchiveStats relocate_archive_or_die(const std::string &raw, const std::string &ball, uint64_t tree_bytes,
                                     ProgressLine &progress);

// --------------------------------------------------------------- tools/members

// What went into the members of one stored file.
struct Stored {
	uint64_t stored = 0;    // compressed bytes, all members
	uint64_t original = 0;  // bytes before compression
	unsigned char sha256[32];
	std::vector<payload_member> members;  // each member's sizes and digest, as the table lists them
};

// One file to store: its name, where its members go (the file to, created;
// or, when into is given, that open file at its position, to naming it for
// messages; the caller flushes and closes it), and the input bytes each
// member takes at most (SIZE_MAX: one member).
struct ToStore {
	std::string from, to;
	size_t member_input;
	FILE *into = nullptr;
	PackCodec codec = {};
};

// The member size for the archive in file, stored with codec.
size_t member_input_for(const std::string &file, payload_codec codec = payload_codec::gzip);
// Each file compressed into its members (gzip members or zstd frames, as
// its codec says), on all cores; the progress line follows them.
std::vector<Stored> compress_or_die(const std::vector<ToStore> &files, ProgressLine &progress);

// ------------------------------------------------------------------ tools/arch

// An architecture that the kit may hold an installer image for. The payload
// goes into a read-only section that the linker places after everything
// else: the payload is the image's last part, so that a cut download loses
// payload bytes, which the installer checks for, and not the code and data
// it needs to start; and so that qn-pack can grow it.
struct Architecture {
	const char *name;             // --arch's word, and the kit's directory (lib/quillon/NAME/)
	Elf64_Half machine;           // e_machine of its programs
	const char *payload_section;  // the payload object's section
	Elf64_Xword payload_flags;    // and its flags
};
// The one of that name or machine; nullptr when the kit knows none.
const Architecture *architecture_named(const std::string &name);
const Architecture *architecture_of(Elf64_Half machine);
// The architecture qn-pack itself was built for, whose image and lode lie
// in the kit's own places (lib/quillon/, bin/lode).
const Architecture &native_architecture();
// "x86_64, aarch64": every architecture's name, for messages.
std::string architecture_names();

// What a file is as a program, from its ELF header.
struct ProgramKind {
	bool elf = false;                     // an ELF program (executable or position-independent)
	const Architecture *arch = nullptr;   // a 64-bit little-endian program of one of ours
	std::string name;                     // an ELF program's architecture: "aarch64", "32-bit ARM"
	std::string what;                     // for messages: "a program for aarch64", "no ELF program (...)"
};
// 0 and *kind filled in, or -1 with errno when path cannot be read.
int program_kind(const std::string &path, ProgramKind *kind);

// -------------------------------------------------------- tools/payload_object

// The payload section's fixed part, as the kit's installer image holds it
// and qn-pack fills it in: payload_manifest, tool_blob_size, tool_blob,
// archive_blob_size, then archive_blob, which ends the fixed part. What
// depends on the product (the archive's bytes, then the member table)
// comes after it.
struct PayloadLayout {
	uint64_t tool_size_at = 0, tool_at = 0;        // tool_blob_size, tool_blob
	uint64_t archive_size_at = 0, archive_at = 0;  // archive_blob_size, archive_blob: the fixed part's size
};
PayloadLayout payload_layout(uint64_t tool_stored);

// The record's room in the kit's image: layout, product and the carried
// tool's fields filled in, no magic (so that the image alone is no
// installer), nothing of an archive.
struct payload_manifest prelinked_record(const Stored &tool);

// The payload object that the kit's installer image is linked with, once, at
// build time (qn-prelink): a relocatable ELF object with one read-only data
// section holding the fixed part, record and tool_gz's member (tool) in
// place and the archive empty, and the five symbols the installer links
// against, for the architecture arch.
void write_payload_object_or_die(const std::string &object, const Architecture &arch,
                                 const struct payload_manifest &record, const Stored &tool, const std::string &tool_gz);

// ---------------------------------------------------------------- tools/image

// The kit's installer image, read whole and checked to be one qn-pack can
// fill in: its payload section is the last thing the image loads, ends its
// last loaded segment, and only sections that are not loaded and the
// section header table follow it in the file.
struct InstallerImage {
	std::string name;
	std::string bytes;
	size_t section = 0, segment = 0;  // the payload's section header and program header
	uint64_t at = 0, addr = 0;        // its file offset and address
	PayloadLayout layout;
	uint64_t tool_room = 0;           // bytes of tool_blob: what a carried tool may take at most
	struct payload_manifest record;   // the record's room, as prelinked_record made it
	Stored tool;                      // the tool it carries (no member sizes)
	uint64_t size_at = 0;             // the file offset of the image's recorded size (QN_IMAGE_SIZE_SECTION)
};
// The image for arch, which its header and its payload section's name say.
InstallerImage read_installer_image_or_die(const std::string &name, const Architecture &arch = native_architecture());

// The kit's carried tool, as the image holds it (one gzip member), written
// decompressed to file: what another codec compresses anew. Its digest and
// size are checked against the image's record.
void write_kit_tool_or_die(const InstallerImage &image, const std::string &file);

// The section of the word that qn-pack sets to the installer's size in
// bytes, which the installer's entry (installer/entry.cpp) compares with its
// file's before anything else runs.
#define QN_IMAGE_SIZE_SECTION ".qn_image_size"

// The installer is written into out (name, for messages) in two steps.
// The first leaves out at the end of the payload's fixed part, where the
// caller writes the archive's members (compress_or_die); the second writes
// the member table after them and what followed the payload, then the image
// up to the archive with record filled in: the payload section, its segment
// and what follows it in the file grow and move to match. tool_gz, when not
// empty, replaces the image's tool (tool, which the caller made sure takes
// at most tool_room bytes). The caller closes out, which writes the last of
// it, and checks that close. times, the times table's bytes (empty: none),
// goes between the archive and the member table; finish fills in the
// record's times_size and its digests (times_sha256; image_sha256 over the
// file's bytes before the payload as they go out, so nothing may change
// those after it; record_sha256 last).
void start_installer_or_die(FILE *out, const std::string &name, const InstallerImage &image);
void finish_installer_or_die(FILE *out, const std::string &name, const InstallerImage &image,
                             const struct payload_manifest &record, const Stored &tool, const std::string &tool_gz,
                             const Stored &archive, const std::string &times = "");
