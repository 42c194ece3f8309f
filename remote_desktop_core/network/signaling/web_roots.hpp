#pragma once

#include <span>
#include <string_view>

namespace remote_desktop_core::network::signaling {

// The public web root certificates as PEM texts, one per entry: a copy of the ca-certificates
// bundle taken when the program was built. The operating system's store is never read at run
// time.
std::span<const std::string_view> web_root_certificates();

}  // namespace remote_desktop_core::network::signaling
