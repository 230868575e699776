// Direct tests of lode's internal units (lode_internal.h).
#include <string>

#include "lode_internal.h"
#include "test_util.h"

namespace {

TEST(LinkSet, KeysMeetWhateverTheSpelling)
{
	LinkSet set;
	for (const char *p : {"a/l", "./b//c/./l/", "top"}) set.insert(p, strlen(p));
	struct {
		const char *path;
		bool contains, passes;
	} rows[] = {
	    {"a/l", true, false},         {"a//l/.", true, false},     {"./a/l", true, false},
	    {"a/l/x", false, true},       {"a/./l//x/y", false, true}, {"b/c/l", true, false},
	    {"b/c/l/f", false, true},     {"top/f", false, true},      {"a", false, false},
	    {"a/lx", false, false},       {"a/l.x/f", false, false},   {"al/x", false, false},
	    {"x/top", false, false},      {"", false, false},          {"topf", false, false},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(set.contains(row.path, strlen(row.path)), row.contains);
		EXPECT_EQ(set.passesThrough(row.path, strlen(row.path)), row.passes);
	}
	EXPECT_EQ(set.size(), 3u);
	set.insert("a/./l", 5);
	EXPECT_EQ(set.size(), 3u) << "a second spelling of a/l adds nothing";
}

// A million links, the size of a large tree, cost a few bytes each.
TEST(LinkSet, AMillionLinksCostAFewBytesEach)
{
	LinkSet set;
	constexpr int kLinks = 1000000;
	for (int i = 0; i < kLinks; i++) {
		std::string p = "usr/share/doc/package" + std::to_string(i % 997) + "/link" + std::to_string(i);
		set.insert(p.data(), p.size());
	}
	EXPECT_EQ(set.size(), (size_t)kLinks);
	EXPECT_LE(set.bytes(), 12u * kLinks) << set.bytes() / kLinks << " bytes a link";
	for (int i = 0; i < kLinks; i += 9973) {
		std::string p = "usr/share/doc/package" + std::to_string(i % 997) + "/link" + std::to_string(i);
		EXPECT_TRUE(set.passesThrough((p + "/f").data(), p.size() + 2)) << p;
		std::string q = "usr/share/doc/package" + std::to_string(i % 997) + "/other" + std::to_string(i);
		EXPECT_FALSE(set.contains(q.data(), q.size())) << q;
	}
}

}  // namespace
