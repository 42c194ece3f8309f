#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "remote_desktop_core/error/core_error.hpp"

// File access of the identity file that differs between platforms.
namespace remote_desktop_core::connection {

// The per-user folder under which the application keeps its folder. On Linux: APPDATA when
// set (even empty, which makes the path relative), else XDG_CONFIG_HOME when set to an absolute
// path, else $HOME/.config when HOME is set and not empty. Nothing when none applies. Values
// are taken as the operating system's bytes, unchanged.
std::optional<std::filesystem::path> user_data_folder();

// The whole file's bytes, or the system error of opening or reading it.
error::Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates `path`, writes `bytes` and flushes them to the disk before closing, so
// a later rename cannot expose an empty or partial file after a crash.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace remote_desktop_core::connection
