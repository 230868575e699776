// What the units of qnsign share: base64 as minisign writes it (standard
// alphabet, with padding), by libsodium.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace minisign {

std::string base64_of(const unsigned char *bin, size_t n);
// The whole of text decoded, nothing before or after it; *n the bytes
// decoded, at most max. False for anything else.
bool from_base64(std::string_view text, unsigned char *bin, size_t max, size_t *n);

}  // namespace minisign
