#include "remote_desktop_core/connection/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "remote_desktop_core/connection/os_random.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection::auth"};

constexpr std::uint32_t MEMORY_KIB = 19456;
constexpr std::uint32_t PASSES = 2;
constexpr std::uint32_t LANES = 1;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::uint32_t HASH_BYTES = 32;

error::CoreError hashing_failed(std::string_view description) {
  return error::CoreError::connection(
      fmt::format("Не удалось посчитать хэш пароля: {}", description));
}

// Scalar values of UTF-8 text: every byte that is not a continuation byte starts one.
std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (const char c : text) {
    if (!pred(c))
      return false;
  }
  return true;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// The PHC format's Base64: standard alphabet, no padding, unused trailing bits zero.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text) {
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = b64_value(c);
    if (v < 0)
      return std::nullopt;
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0x3FFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The stored string is taken apart here rather than by libargon2: the library's own decoder
// (decode_string) is not among the symbols libargon2.so exports, and argon2_verify, which
// decodes inside, answers every fault of the string with the one ARGON2_DECODING_FAIL. The log
// must name the fault, and a damaged string must be told from a well-formed one of an
// algorithm, version or parameter set that Argon2 cannot use.
//
// $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
struct PhcString {
  std::string_view algorithm;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::optional<std::string_view> salt;
  std::optional<std::vector<std::uint8_t>> hash;
};

struct PhcParse {
  std::optional<PhcString> phc;
  const char* fault = "";  // describes the fault when phc is empty; never quotes the input
};

PhcParse fail(const char* fault) {
  return {std::nullopt, fault};
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

PhcParse parse_phc(std::string_view text) {
  if (text.empty())
    return fail("empty string");
  if (text.front() != '$')
    return fail("the string does not begin with `$`");
  const auto fields = split(text.substr(1), '$');
  for (const auto field : fields) {
    if (field.empty())
      return fail("empty field");
  }
  PhcString phc;
  std::size_t i = 0;
  phc.algorithm = fields[i++];
  if (phc.algorithm.size() > 32 || !all_of(phc.algorithm, is_id_char)) {
    return fail("invalid algorithm identifier");
  }
  if (i < fields.size() && fields[i].starts_with("v=")) {
    phc.version = parse_decimal(fields[i++].substr(2));
    if (!phc.version)
      return fail("invalid version");
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    for (const auto pair : split(fields[i++], ',')) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos)
        return fail("parameter without value");
      const auto name = pair.substr(0, eq);
      const auto value = pair.substr(eq + 1);
      if (name.empty() || name.size() > 32 || !all_of(name, is_id_char)) {
        return fail("invalid parameter name");
      }
      if (value.empty() || !all_of(value, is_value_char))
        return fail("invalid parameter value");
      for (const auto& [seen, unused] : phc.params) {
        if (seen == name)
          return fail("duplicate parameter");
      }
      phc.params.emplace_back(name, value);
    }
  }
  if (i < fields.size()) {
    if (!all_of(fields[i], is_value_char))
      return fail("invalid salt");
    phc.salt = fields[i++];
  }
  if (i < fields.size()) {
    phc.hash = decode_b64(fields[i++]);
    if (!phc.hash)
      return fail("invalid Base64 in the hash");
  }
  if (i < fields.size())
    return fail("unexpected field after the hash");
  return {std::move(phc), ""};
}

struct Argon2Params {
  argon2_type type;
  std::uint32_t version;
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t lanes = 0;
};

// What Argon2 needs from a well-formed string; nothing when Argon2 cannot use it.
std::optional<Argon2Params> argon2_params(const PhcString& phc) {
  Argon2Params out{};
  if (phc.algorithm == "argon2d") {
    out.type = Argon2_d;
  } else if (phc.algorithm == "argon2i") {
    out.type = Argon2_i;
  } else if (phc.algorithm == "argon2id") {
    out.type = Argon2_id;
  } else {
    return std::nullopt;
  }
  // Strings without a version field come from Argon2 before version 19.
  out.version = phc.version.value_or(ARGON2_VERSION_10);
  if (out.version != ARGON2_VERSION_10 && out.version != ARGON2_VERSION_13)
    return std::nullopt;
  if (phc.params.size() != 3)
    return std::nullopt;
  for (const auto& [name, text] : phc.params) {
    const auto value = parse_decimal(text);
    if (!value)
      return std::nullopt;
    if (name == "m") {
      out.m_cost = *value;
    } else if (name == "t") {
      out.t_cost = *value;
    } else if (name == "p") {
      out.lanes = *value;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The fault of a well-formed string whose salt or hash cannot be used at all: missing, no
// Base64, or shorter than Argon2 takes. These are the forms a truncated string takes, so they
// count as damage; nothing when both are usable.
const char* salt_or_hash_fault(const PhcString& phc,
                               std::optional<std::vector<std::uint8_t>>& salt) {
  if (!phc.salt)
    return "no salt";
  if (!phc.hash)
    return "no hash";
  salt = decode_b64(*phc.salt);
  if (!salt)
    return "invalid Base64 in the salt";
  if (salt->size() < ARGON2_MIN_SALT_LENGTH)
    return "salt shorter than 8 bytes";
  if (phc.hash->size() < ARGON2_MIN_OUTLEN)
    return "hash shorter than 4 bytes";
  return nullptr;
}

}  // namespace

error::Result<std::string> hash_password(std::string_view password) {
  if (count_scalar_values(password) < MIN_PASSWORD_CHARS) {
    return error::CoreError::connection(
        fmt::format("Пароль короче {} символов", MIN_PASSWORD_CHARS));
  }
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    return hashing_failed(argon2_error_message(ARGON2_PWD_TOO_LONG));
  }
  std::array<std::uint8_t, SALT_BYTES> salt{};
  if (const auto ec = fill_os_random(salt)) {
    return hashing_failed(fmt::format("random source: {}", ec.message()));
  }
  std::string encoded(
      argon2_encodedlen(PASSES, MEMORY_KIB, LANES, SALT_BYTES, HASH_BYTES, Argon2_id), '\0');
  const int rc =
      argon2id_hash_encoded(PASSES, MEMORY_KIB, LANES, password.data(), password.size(),
                            salt.data(), salt.size(), HASH_BYTES, encoded.data(), encoded.size());
  if (rc != ARGON2_OK)
    return hashing_failed(argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  auto parsed = parse_phc(stored_hash);
  std::optional<std::vector<std::uint8_t>> salt;
  const char* fault = parsed.phc ? salt_or_hash_fault(*parsed.phc, salt) : parsed.fault;
  if (fault != nullptr) {
    logger.error("Хэш пароля в конфиге повреждён: {}", fault);
    return false;
  }
  const PhcString& phc = *parsed.phc;
  const auto params = argon2_params(phc);
  if (!params)
    return false;
  const auto& expected = *phc.hash;
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt->size() > UINT32_MAX ||
      expected.size() > UINT32_MAX) {
    return false;
  }
  std::vector<std::uint8_t> actual(expected.size());
  argon2_context ctx{};
  ctx.out = actual.data();
  ctx.outlen = static_cast<std::uint32_t>(actual.size());
  // Argon2 does not write to the password or the salt unless asked to clear them.
  ctx.pwd = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt->data();
  ctx.saltlen = static_cast<std::uint32_t>(salt->size());
  ctx.t_cost = params->t_cost;
  ctx.m_cost = params->m_cost;
  ctx.lanes = params->lanes;
  ctx.threads = params->lanes;
  ctx.version = params->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, params->type) != ARGON2_OK)
    return false;
  return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

}  // namespace remote_desktop_core::connection
