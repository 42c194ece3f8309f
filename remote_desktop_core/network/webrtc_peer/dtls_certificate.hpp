#pragma once

#include <string>

#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::network::webrtc_peer {

struct DtlsCertificate {
  std::string pem;          // the certificate, then its private key
  std::string fingerprint;  // "sha-256 AB:CD:...", as an SDP's a=fingerprint gives it (RFC 8122)
};

// A fresh self-signed certificate for one peer connection's DTLS, with an ECDSA P-256 key, as
// standard WebRTC stacks make them. Its fingerprint in the SDP is all the peer checks of it.
// Fails with OpenSSL's text.
error::Result<DtlsCertificate> make_dtls_certificate();

}  // namespace remote_desktop_core::network::webrtc_peer
