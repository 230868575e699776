// What the process-level tests of the installer and of qn-pack share: a
// test directory holding the installer's TMPDIR, the link directory and an
// empty directory for PATH.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace qntest {

inline bool Contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// The codec that the process-level suites pack with, and whose sample
// installer they run: QN_TEST_CODEC=zstd, else gzip. CTest registers each
// suite once with each codec.
inline bool TestCodecIsZstd()
{
	const char *c = getenv("QN_TEST_CODEC");
	return c && !strcmp(c, "zstd");
}
// qn-pack's arguments for that codec, put in front of the others.
inline std::vector<std::string> WithTestCodec(std::vector<std::string> args)
{
	if (TestCodecIsZstd()) args.insert(args.begin(), {"--codec", "zstd"});
	return args;
}
// The sample installer made with that codec: gzip_path, or zstd_path.
inline std::string TestCodecInstaller(const char *gzip_path, const char *zstd_path)
{
	return TestCodecIsZstd() ? zstd_path : gzip_path;
}

// What man shows of the manual page at path (80 columns), with what every
// page must meet: no warning, and the usual sections.
inline std::string ManualPageText(const std::string &path)
{
	RunResult r = Run({"/usr/bin/man", "--warnings", "-l", path}, "", {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"})
		EXPECT_TRUE(Contains(r.out, section)) << section;
	return r.out;
}

// Why AArch64 programs cannot be run here, or "" when they can: the
// program at qn, an AArch64 qn, is asked its version once.
inline std::string AArch64EmulationFault(const std::string &qn)
{
	static const std::string fault = [&] {
		RunResult r = Run({qn, "version"});
		if (r.exit_code() == 0 && r.out.find("Quillon") != std::string::npos) return std::string();
		return "AArch64 programs do not run here (qemu-user-static registered with binfmt_misc runs them; "
		       ".ci/aarch64.sh sets it up as root): the AArch64 qn ended with status " +
		       std::to_string(r.exit_code()) + ": " + r.err;
	}();
	return fault;
}

class InstallRunTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		umask(022);
		T = tmp() + "/t";
		links = tmp() + "/links";
		bin = tmp() + "/bin";
		ASSERT_EQ(mkdir(T.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
	}

	std::string T, links, bin;  // TMPDIR, QN_LINKDIR, a PATH that holds no qn
};

}  // namespace qntest
