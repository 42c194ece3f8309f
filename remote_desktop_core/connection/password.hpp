#pragma once

#include <string>
#include <string_view>

#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::connection {

// The shortest access password, counted in Unicode scalar values.
inline constexpr std::size_t MIN_PASSWORD_CHARS = 6;

// Hashes a newly chosen access password into the PHC string of Argon2id (version 19,
// m=19456 KiB, t=2, p=1, a fresh 16-byte salt, 32-byte output): 97 characters. The password's
// bytes are hashed exactly as given. Errors are of the Connection kind: a password shorter than
// six characters, or a failure of the hashing library or of the random source. CPU- and
// memory-heavy (19 MiB); reentrant.
error::Result<std::string> hash_password(std::string_view password);

// True only when `password` matches `stored_hash`, recomputed with the variant, version,
// parameters and salt that the string names and compared in constant time. A string that is no
// well-formed PHC string is logged as an ERROR (never its content) and gives false; a
// well-formed string that Argon2 cannot use gives false silently. Blocks for the whole hash
// computation, whose cost the string dictates: run it on the blocking pool. Reentrant.
bool verify_password(std::string_view password, std::string_view stored_hash);

}  // namespace remote_desktop_core::connection
