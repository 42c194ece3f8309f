#include "remote_desktop_core/network/webrtc_peer/dtls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;

// Valid from a day back, so that a peer whose clock is a little behind takes it, for 30 days.
constexpr long VALID_BEFORE = 24L * 60 * 60;
constexpr long VALID_AFTER = 30L * 24 * 60 * 60;

error::CoreError failure(const char* step) {
  char text[256] = "no detail";
  if (const unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return error::CoreError::network(std::string("Failed to create peer connection: ") + step + ": " +
                                   text);
}

// The SHA-256 digest of the certificate's DER form in upper-case hex pairs.
std::string fingerprint_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1)
    return {};
  std::string text = "sha-256 ";
  for (unsigned int i = 0; i < size; ++i)
    text += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  return text;
}

}  // namespace

error::Result<DtlsCertificate> make_dtls_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key)
    return failure("no ECDSA key");
  X509Ptr certificate(X509_new());
  if (!certificate)
    return failure("no certificate");
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    return failure("no serial number");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* common_name = reinterpret_cast<const unsigned char*>("WebRTC");
  if (X509_set_version(certificate.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial >> 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -VALID_BEFORE) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALID_AFTER) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
    return failure("certificate not signed");
  std::string fingerprint = fingerprint_of(certificate.get());
  if (fingerprint.empty())
    return failure("no fingerprint");
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return failure("no PEM");
  char* text = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &text);
  return DtlsCertificate{std::string(text, static_cast<std::size_t>(size)), std::move(fingerprint)};
}

}  // namespace remote_desktop_core::network::webrtc_peer
