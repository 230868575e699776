// zstd's readers of its legacy formats (v0.5 to v0.7), left out of the
// installer. libzstd's decoder refers to them from the one object that
// holds every entry point, so the linker takes all three (90 KB) into every
// image; but the installer takes frames of the current format alone
// (is_zstd, before any decoding), so none of them can ever run. These are
// the entry points libzstd's decoder reaches them by, as refusals: with
// them defined here the linker needs nothing of the legacy objects. Should
// a new libzstd call one more, the linker takes that object again and its
// symbols clash with these: the build stops, it never links both.
#include <stddef.h>

#include <zstd.h>
#include <zstd_errors.h>

namespace {

constexpr size_t kRefused = (size_t)0 - ZSTD_error_prefix_unknown;

}  // namespace

extern "C" {

struct ZSTDv05_DCtx_s;
struct ZSTDv06_DCtx_s;
struct ZSTDv07_DCtx_s;
struct ZBUFFv05_DCtx_s;
struct ZBUFFv06_DCtx_s;
struct ZBUFFv07_DCtx_s;

#define QN_REFUSED_LEGACY(v)                                                                                           \
	ZSTD##v##_DCtx_s *ZSTD##v##_createDCtx(void) { return nullptr; }                                                  \
	size_t ZSTD##v##_freeDCtx(ZSTD##v##_DCtx_s *) { return 0; }                                                        \
	size_t ZSTD##v##_decompress_usingDict(ZSTD##v##_DCtx_s *, void *, size_t, const void *, size_t, const void *,      \
	                                      size_t)                                                                      \
	{                                                                                                                  \
		return kRefused;                                                                                               \
	}                                                                                                                  \
	size_t ZSTD##v##_getFrameParams(void *, const void *, size_t) { return kRefused; }                                 \
	void ZSTD##v##_findFrameSizeInfoLegacy(const void *, size_t, size_t *c_size, unsigned long long *d_bound)          \
	{                                                                                                                  \
		*c_size = kRefused;                                                                                            \
		*d_bound = ZSTD_CONTENTSIZE_ERROR;                                                                             \
	}                                                                                                                  \
	ZBUFF##v##_DCtx_s *ZBUFF##v##_createDCtx(void) { return nullptr; }                                                \
	size_t ZBUFF##v##_freeDCtx(ZBUFF##v##_DCtx_s *) { return 0; }                                                      \
	size_t ZBUFF##v##_decompressInitDictionary(ZBUFF##v##_DCtx_s *, const void *, size_t) { return kRefused; }        \
	size_t ZBUFF##v##_decompressContinue(ZBUFF##v##_DCtx_s *, void *, size_t *, const void *, size_t *) { return kRefused; }

QN_REFUSED_LEGACY(v05)
QN_REFUSED_LEGACY(v06)
QN_REFUSED_LEGACY(v07)

}  // extern "C"
