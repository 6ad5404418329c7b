// Base64 (RFC 4648, standard alphabet, padded), the form in which the
// export file carries the stored blobs (vectors, centroids).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/db.hpp"

namespace tarnu {

// The padded base64 text of `bytes`; empty for no bytes.
std::string encode_base64(BlobView bytes);

// The bytes `text` encodes, or absent when it is not padded base64 of the
// standard alphabet: a length that is not a multiple of 4, a character
// outside the alphabet, padding anywhere but at the end, or padded bits
// that are not zero (so that every blob has exactly one text).
std::optional<Blob> decode_base64(std::string_view text);

}  // namespace tarnu
