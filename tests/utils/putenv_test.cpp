// The environment setter: values, and who owns the strings.
#include "fileutils.h"
#include "test_util.h"
#include "utils.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// The entries of putenv_owned for the variable name.
int OwnedFor(const std::string &name, const char **entry = nullptr)
{
	int n = 0, i;
	std::string prefix = name + "=";
	EACH(putenv_owned) {
		if (!strncmp(putenv_owned[i], prefix.c_str(), prefix.size())) {
			n++;
			if (entry) *entry = putenv_owned[i];
		}
	}
	return n;
}

TEST(PutenvFmt, SetsFormattedValuesAndOwnsTheString)
{
	putenv_fmt("QN_PT_A=%s%c%d", "x", ':', 42);
	ASSERT_NE(getenv("QN_PT_A"), nullptr);
	EXPECT_STREQ(getenv("QN_PT_A"), "x:42");
	const char *entry = nullptr;
	EXPECT_EQ(OwnedFor("QN_PT_A", &entry), 1);
	// The environment holds the very string the setter owns.
	EXPECT_EQ(getenv("QN_PT_A"), entry + strlen("QN_PT_A="));
}

TEST(PutenvFmt, SettingAgainReplacesTheOwnedString)
{
	putenv_fmt("QN_PT_B=%s", "first");
	putenv_fmt("QN_PT_B=%s", "second");
	const char *entry = nullptr;
	EXPECT_EQ(OwnedFor("QN_PT_B", &entry), 1);
	EXPECT_STREQ(entry, "QN_PT_B=second");
	EXPECT_EQ(getenv("QN_PT_B"), entry + strlen("QN_PT_B="));
	// A name that is a prefix of another is a variable of its own.
	putenv_fmt("QN_PT_BB=%s", "other");
	EXPECT_EQ(OwnedFor("QN_PT_B"), 1);
	EXPECT_STREQ(getenv("QN_PT_B"), "second");
}

TEST(PutenvFmt, SameValueChangesNothing)
{
	// Inherited (not ours): left alone, never taken over.
	ASSERT_EQ(setenv("QN_PT_INHERITED", "v", 1), 0);
	const char *before = getenv("QN_PT_INHERITED");
	int owned = nLines(putenv_owned);
	putenv_fmt("QN_PT_INHERITED=%s", "v");
	EXPECT_EQ(getenv("QN_PT_INHERITED"), before);
	EXPECT_EQ(nLines(putenv_owned), owned);
	EXPECT_EQ(OwnedFor("QN_PT_INHERITED"), 0);

	// Ours: the owned string stays the one in the environment.
	putenv_fmt("QN_PT_C=%s", "same");
	const char *entry = nullptr;
	OwnedFor("QN_PT_C", &entry);
	putenv_fmt("QN_PT_C=%s", "same");
	const char *again = nullptr;
	EXPECT_EQ(OwnedFor("QN_PT_C", &again), 1);
	EXPECT_EQ(again, entry);
	EXPECT_EQ(getenv("QN_PT_C"), entry + strlen("QN_PT_C="));
}

TEST(PutenvFmt, EmptyValueStaysDefined)
{
	putenv_fmt("QN_PT_EMPTY=");
	ASSERT_NE(getenv("QN_PT_EMPTY"), nullptr);
	EXPECT_STREQ(getenv("QN_PT_EMPTY"), "");
	putenv_fmt("QN_PT_EMPTY=%s", "");
	EXPECT_EQ(OwnedFor("QN_PT_EMPTY"), 1);
}

TEST(PutenvFmt, LongValuesAreSetWhole)
{
	for (size_t len : {63u, 64u, 65u, 200u, 5000u}) {
		SCOPED_TRACE(len);
		std::string v(len, 'p');
		v.back() = 'z';
		putenv_fmt("QN_PT_LONG=%s", v.c_str());
		ASSERT_NE(getenv("QN_PT_LONG"), nullptr);
		EXPECT_EQ(getenv("QN_PT_LONG"), v);
	}
	EXPECT_EQ(OwnedFor("QN_PT_LONG"), 1);
}

TEST(PutenvFmtDeathTest, TextWithoutEqualsSignExits)
{
	EXPECT_EXIT(putenv_fmt("%s", "QN_PT_NOEQUALS"), testing::ExitedWithCode(1),
	            "^putenv: can't remove var 'QN_PT_NOEQUALS'\n$");
}

}  // namespace
