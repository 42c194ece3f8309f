#include "remote_desktop_core/connection/identity.hpp"

#include <system_error>
#include <utility>

#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/user_files.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/read.hpp"
#include "remote_desktop_core/json/record.hpp"
#include "remote_desktop_core/json/writer.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/unicode/utf8.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection::identity"};

// The identity file's record: the ID as written (not necessarily a valid ID) and the hash.
struct StoredIdentity {
  std::string session_id;
  std::optional<std::string> password_hash;
};

constexpr std::string_view STORED_FIELDS[] = {"session_id", "password_hash"};
// The array form may leave the hash off.
constexpr json::RecordForm STORED_FORM{"struct StoredIdentity", STORED_FIELDS, 1};

json::ParseResult<StoredIdentity> read_stored_identity(std::string_view text) {
  const auto value = json::parse(text);
  if (!value)
    return value.error();
  const auto record = json::Record::read(*value, STORED_FORM);
  if (!record)
    return record.error();
  const auto id_value = record->require("session_id");
  if (!id_value)
    return id_value.error();
  auto id = json::read_string(**id_value);
  if (!id)
    return id.error();
  auto hash = json::read_optional_string(record->get("password_hash"));
  if (!hash)
    return hash.error();
  return StoredIdentity{std::move(*id), std::move(*hash)};
}

// Two-space indented, both keys always, no line feed at the end.
boost::system::result<std::string, json::WriteError> write_stored_identity(
    const StoredIdentity& stored) {
  json::Writer writer(json::Style::pretty);
  writer.begin_object().key("session_id").string(stored.session_id).key("password_hash");
  if (stored.password_hash) {
    writer.string(*stored.password_hash);
  } else {
    writer.null();
  }
  writer.end_object();
  return std::move(writer).finish();
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  auto temporary = path;
  temporary.replace_extension("json.tmp");
  return temporary;
}

// Removes the temporary file of a save that failed or was cut short. Only a file: anything else
// under that name was not made by a save and is left alone.
void remove_temporary(const std::filesystem::path& temporary) {
  std::error_code ec;
  if (std::filesystem::symlink_status(temporary, ec).type() != std::filesystem::file_type::regular)
    return;
  std::filesystem::remove(temporary, ec);
  if (ec)
    logger.warn("Не удалось удалить {}: {}", temporary.string(), ec.message());
}

}  // namespace

error::Result<Identity> load_user_identity() {
  const auto folder = user_data_folder();
  if (!folder)
    return error::CoreError::connection("Не найден домашний каталог пользователя");
  return load_or_create_identity(*folder / "vantu" / "identity.json");
}

error::Result<Identity> load_or_create_identity(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    Identity identity{path, std::nullopt, generate_session_id()};
    if (auto saved = save_identity(identity); !saved)
      return saved.error();
    logger.info("Создана новая личность: {}", format_session_id(identity.session_id));
    return identity;
  }
  // Only absence makes a new identity: a file that cannot be examined may still hold the
  // user's ID and password, and replacing it would lose them.
  if (ec)
    return error::CoreError::io(ec);

  auto bytes = read_whole_file(path);
  if (!bytes)
    return bytes.error();
  if (!unicode::is_valid_utf8(*bytes)) {
    return error::CoreError::io_without_code("stream did not contain valid UTF-8");
  }
  auto stored = read_stored_identity(*bytes);
  if (!stored) {
    return error::CoreError::connection(fmt::format("Конфиг повреждён: {}", stored.error().text()));
  }
  if (const auto id = parse_session_id(stored->session_id)) {
    logger.info("Личность загружена из {}", path.string());
    // A save killed before its rename left its temporary file; the file it would have replaced
    // is whole and has just been read, so the leftover is nobody's.
    remove_temporary(temporary_path(path));
    return Identity{path, std::move(stored->password_hash), *id};
  }
  logger.warn("ID в конфиге нечитаемый, выдаём новый");
  Identity identity{path, std::move(stored->password_hash), generate_session_id()};
  if (auto saved = save_identity(identity); !saved)
    return saved.error();
  return identity;
}

error::Result<void> save_identity(const Identity& identity) {
  if (const auto parent = identity.path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return error::CoreError::io(ec);
  }
  const auto text =
      write_stored_identity({format_session_id(identity.session_id), identity.password_hash});
  if (!text) {
    return error::CoreError::connection(
        fmt::format("Не удалось сериализовать конфиг: {}", text.error().text()));
  }
  const auto temporary = temporary_path(identity.path);
  if (const auto ec = write_file_synced(temporary, *text)) {
    remove_temporary(temporary);
    return error::CoreError::io(ec);
  }
  std::error_code ec;
  std::filesystem::rename(temporary, identity.path, ec);
  if (ec) {
    remove_temporary(temporary);
    return error::CoreError::io(ec);
  }
  return {};
}

error::Result<void> set_identity_password(Identity& identity, std::string_view password) {
  auto hash = hash_password(password);
  if (!hash)
    return hash.error();
  identity.password_hash = std::move(*hash);
  return save_identity(identity);
}

}  // namespace remote_desktop_core::connection
