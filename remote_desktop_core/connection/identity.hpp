#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "remote_desktop_core/connection/session_id.hpp"
#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::connection {

// The installation's identity, one per process, kept by the command layer behind an
// asynchronous mutex. `session_id` never changes after loading; `password_hash` (a PHC string)
// only through set_identity_password.
struct Identity {
  std::filesystem::path path;  // the identity file it was loaded from; saves go there
  std::optional<std::string> password_hash;
  SessionId session_id = 0;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity file "identity.json" in the folder "vantu" of the per-user folder, loaded or
// created as load_or_create_identity does. No per-user folder is the Connection error
// "Не найден домашний каталог пользователя".
error::Result<Identity> load_user_identity();

// Loads the identity file at `path`, or creates and saves a new identity (random ID, no
// password) when the file does not exist. A file that exists but cannot be examined or read is
// an Io error and is left alone, as is a file whose text is no identity record (a Connection
// error). An unreadable stored ID is replaced by a new one, the hash kept, and saved. Once a
// stored identity has loaded, the identity.json.tmp of a save that was killed before its rename
// is removed. Blocking file I/O on the calling thread.
error::Result<Identity> load_or_create_identity(const std::filesystem::path& path);

// Writes the identity through identity.json.tmp beside the file (flushed to disk, then renamed
// over it), creating missing folders first. On an error the identity file is unchanged and the
// temporary file is removed (something other than a file under its name is left alone).
error::Result<void> save_identity(const Identity& identity);

// Hashes `password` and saves it. A refused password leaves identity and file unchanged; a
// failed save returns its error with the new hash already in `identity` (the file keeps the
// old one). The caller holds the identity's mutex across the whole call.
error::Result<void> set_identity_password(Identity& identity, std::string_view password);

}  // namespace remote_desktop_core::connection
