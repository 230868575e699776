// The installer's entry point, which runs before the C library's start: it
// compares its own file's size with the size qn-pack recorded in it, and
// reports a cut download instead of letting the start fault on a page past
// the end of the file (any page of code or data the start touches may be
// one). The normal start (_start) follows with the stack and the registers
// it is given exactly as the kernel left them.
//
// What runs here runs before anything is set up: the image is not yet
// relocated (a static position-independent program relocates itself in its
// start), there is no thread pointer, no stack protector guard, no errno.
// So this unit calls no library function, reaches every object of its own
// relative to the program counter (it has no pointers in data, which would
// need relocating), and is compiled without sanitizers, stack protector or
// builtins (installer/CMakeLists.txt). Its code, its text and the recorded
// size lie in sections of their own that installer/entry.ld places in the
// first pages of the file, which a download that has any of the file past
// its first 64 KiB holds (a test reads the image's headers for this).
//
// The own file is opened by the name the kernel records in the auxiliary
// vector (AT_EXECFN): /proc may be missing where an installer runs. At
// entry that name still means the file that was started (nothing ran to
// change the directory). When it cannot be read (no read permission), it
// is examined through a descriptor of its path alone; when it cannot be
// opened at all (a /dev/fd name without /dev), the normal start follows,
// whose own check compares the image's headers with the file.

#include <asm/stat.h>
#include <asm/unistd.h>
#include <linux/auxvec.h>
#include <linux/fcntl.h>

// ------------------------------------------------ per-architecture system calls
//
// One block per architecture: the system call with up to three arguments,
// and the entry itself, which passes the initial stack pointer to
// qn_entry_check and jumps to _start with the start's registers put back
// (the dynamic linker's finalizer in rdx / x0; the kernel's zero when
// static).

#if defined(__x86_64__)

namespace {
[[gnu::always_inline]] inline long sys(long nr, long a = 0, long b = 0, long c = 0)
{
	long ret;
	asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}
}  // namespace

// At entry rsp is 16-byte aligned; two words below it keep that for the call.
asm(R"(
	.section .qn_entry,"ax",@progbits
	.globl qn_entry
	.hidden qn_entry
	.type qn_entry,@function
qn_entry:
	mov %rsp, %rdi
	push %rdx
	sub $8, %rsp
	call qn_entry_check
	add $8, %rsp
	pop %rdx
	jmp _start
	.size qn_entry, .-qn_entry
	.previous
)");

#elif defined(__aarch64__)

namespace {
[[gnu::always_inline]] inline long sys(long nr, long a = 0, long b = 0, long c = 0)
{
	register long x8 asm("x8") = nr;
	register long x0 asm("x0") = a;
	register long x1 asm("x1") = b;
	register long x2 asm("x2") = c;
	asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
	return x0;
}
}  // namespace

asm(R"(
	.section .qn_entry,"ax",%progbits
	.globl qn_entry
	.hidden qn_entry
	.type qn_entry,%function
qn_entry:
	mov x1, sp
	stp x0, x30, [sp, #-16]!
	mov x0, x1
	bl qn_entry_check
	ldp x0, x30, [sp], #16
	b _start
	.size qn_entry, .-qn_entry
	.previous
)");

#else
#error "the installer's entry is written for x86-64 and AArch64"
#endif

// ------------------------------------------------------------------ the check

// The image's size in bytes as qn-pack wrote it; 0 in the kit's image, which
// is no installer by itself and is not checked. tools/image.cpp finds the
// word by its section's name. Defined in assembly so that the compiler
// cannot take the value it is linked with for the value it holds.
asm(R"(
	.section .qn_image_size,"a",%progbits
	.balign 8
	.globl qn_image_size
	.hidden qn_image_size
	.type qn_image_size,%object
	.size qn_image_size, 8
qn_image_size:
	.quad 0
	.previous
)");
extern "C" [[gnu::visibility("hidden")]] const unsigned long long qn_image_size;

namespace {

#define QN_ENTRY [[gnu::section(".qn_entry")]]
#define QN_ENTRY_TEXT [[gnu::section(".qn_entry.text")]]

// The normal start's report of a cut image, word for word.
QN_ENTRY_TEXT const char kHas[] = "The installer is incomplete: it has ";
QN_ENTRY_TEXT const char kOf[] = " of its ";
QN_ENTRY_TEXT const char kBytes[] = " bytes. Download it again.\n";

// Appends s to the line at *end. The text is read where it lies: a
// compiler that saw it might copy it from a constant pool of its own,
// which lies elsewhere in the file.
QN_ENTRY void put(char **end, const char *s)
{
	asm("" : "+r"(s));
	while (*s) *(*end)++ = *s++;
}

QN_ENTRY void put_number(char **end, unsigned long long v)
{
	char digits[20];
	int n = 0;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n) *(*end)++ = digits[--n];
}

// The size of the file named name, or -1 when it cannot be opened or
// examined. A file that its user may run but not read is opened as a path
// only (O_PATH, whose descriptor fstat takes from Linux 3.6 on).
QN_ENTRY long long file_size(const char *name)
{
	long fd = sys(__NR_openat, AT_FDCWD, (long)name, O_RDONLY | O_CLOEXEC);
	if (fd < 0) fd = sys(__NR_openat, AT_FDCWD, (long)name, O_PATH | O_CLOEXEC);
	if (fd < 0) return -1;
	struct stat sb;
	long r = sys(__NR_fstat, fd, (long)&sb);
	sys(__NR_close, fd);
	return r < 0 ? -1 : (long long)sb.st_size;
}

}  // namespace

// sp: the initial stack, argc, the arguments, the environment and the
// auxiliary vector one after another. Returns when the file is whole or
// cannot be examined; else reports the cut and exits with status 1.
extern "C" [[gnu::used, gnu::visibility("hidden")]] QN_ENTRY void qn_entry_check(const unsigned long *sp)
{
	const unsigned long long want = qn_image_size;
	if (want == 0) return;
	const unsigned long *p = sp + 1 + sp[0] + 1;  // past argc, the arguments and their null
	while (*p) p++;                               // the environment
	const char *name = nullptr;
	for (p++; p[0] != AT_NULL; p += 2) {
		if (p[0] == AT_EXECFN) name = (const char *)p[1];
	}
	if (!name) return;
	const long long have = file_size(name);
	if (have < 0 || (unsigned long long)have >= want) return;

	char line[sizeof kHas + sizeof kOf + sizeof kBytes + 40];
	char *end = line;
	put(&end, kHas);
	put_number(&end, (unsigned long long)have);
	put(&end, kOf);
	put_number(&end, want);
	put(&end, kBytes);
	for (const char *at = line; at < end;) {
		long n = sys(__NR_write, 2, (long)at, end - at);
		if (n <= 0) break;
		at += n;
	}
	sys(__NR_exit_group, 1);
	__builtin_unreachable();
}
