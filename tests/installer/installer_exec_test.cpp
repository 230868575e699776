// The installer as a process, where the product's qn is no program: the
// exec fails in the child, which says so in the library's words and ends
// with status 19, and the installer exits with that status after its
// clean-up.
#include <string>
#include <vector>

#include "install_fixture.h"
#include "test_util.h"

using namespace qntest;

namespace {

class UnrunnableProductTest : public InstallRunTest {};

TEST_F(UnrunnableProductTest, InstallerExitsWithTheStatusOfTheFailedExec)
{
	WriteFile(tmp() + "/p/quillon/qn", "this is no program\n", 0755);
	WriteFile(tmp() + "/p/quillon/data.txt", "data\n");
	std::string installer = tmp() + "/installer";
	RunResult pack = qntest::Run({QN_PACK, "--arch", QN_NATIVE_ARCH, tmp() + "/p/quillon", installer}, "",
	                             {"PATH=/usr/bin:/bin", "TMPDIR=" + T});
	ASSERT_EQ(pack.exit_code(), 0) << pack.err;

	std::string dest = tmp() + "/dest";
	const struct {
		const char *mode;
		std::vector<std::string> args;
		std::string before;  // the installer's line before the report
	} rows[] = {
	    {"batch", {dest}, "Installing Quillon in " + dest + "\n"},
	    {"install tool", {}, " ...\n"},  // the end of the unpack line
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.mode);
		std::vector<std::string> argv = {installer};
		argv.insert(argv.end(), row.args.begin(), row.args.end());
		RunResult r = qntest::Run(argv, "",
		                  {"TMPDIR=" + T, "QN_LINKDIR=" + links, "HOME=" + tmp(), "PATH=" + bin, "-DISPLAY",
		                   "-QN_NOLINKS", "-QN_SAVE_INSTALL", "-_QN_DISPOSABLE_TREE"});
		EXPECT_EQ(r.exit_code(), 19) << r.err;
		// The qn found first on the PATH the installer set: the tree's.
		size_t at = r.err.find("utils/spawn:43: " + T + "/qnsetup");
		ASSERT_NE(at, std::string::npos) << r.err;
		size_t end = r.err.find('\n', at);
		std::string report = r.err.substr(at, end - at + 1);
		const std::string tail = "/quillon/qn: Exec format error\n";
		EXPECT_EQ(report.compare(report.size() - tail.size(), tail.size(), tail), 0) << report;
		EXPECT_EQ(r.err.compare(at - row.before.size(), row.before.size(), row.before), 0) << r.err;
		EXPECT_NE(r.err.find("Cleaning up temp files in qnsetup", end), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("Installed version information"), std::string::npos) << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(dest));
	}
}

}  // namespace
