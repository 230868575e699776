// Test helper: swaps two names with renameat2(RENAME_EXCHANGE), over and
// over, as another user would to race a program that checks one of them by
// name and then uses it: a directory and a symbolic link trade places
// without either name ever being missing. Runs until it is killed, at most
// 100 million swaps; status 3 when a swap fails.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3) return 2;
	for (long i = 0; i < 100000000; i++) {
		if (syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) return 3;
	}
	return 0;
}
