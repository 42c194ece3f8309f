#include "remote_desktop_core/connection/identity.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"

namespace remote_desktop_core::connection {

void PrintTo(const Identity& identity, std::ostream* out) {
  *out << "{" << identity.path << ", " << identity.password_hash.value_or("<none>") << ", "
       << format_session_id(identity.session_id) << "}";
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "remote_desktop_core::connection::identity";
// A PHC string made by the reference tool; any text is stored unchanged.
constexpr std::string_view HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$dmFudHUtc2FsdC0xNmJ5dA$"
    "9LkTLUb8fiWndwGsLiAlIv8zp34U9USP3nvPI+QMkqE";

std::string file_bytes(std::string_view id, std::optional<std::string_view> hash) {
  std::string out = "{\n  \"session_id\": \"" + std::string(id) + "\",\n  \"password_hash\": ";
  out += hash ? "\"" + std::string(*hash) + "\"" : std::string("null");
  return out + "\n}";
}

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// While it lives, writes to a file beyond `bytes` fail with EFBIG, as on a full disk; the signal
// such a write raises is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

class IdentityFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "identity_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "vantu" / "identity.json"; }
  fs::path temporary() const { return dir_ / "vantu" / "identity.json.tmp"; }

  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every entry below the folder with its content, to prove nothing was touched.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      const auto& p = entry.path();
      if (entry.is_symlink()) {
        out[p.string()] = "-> " + fs::read_symlink(p).string();
      } else if (entry.is_regular_file()) {
        out[p.string()] = read(p);
      } else {
        out[p.string()] = "<dir>";
      }
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(IdentityFileTest, FirstStartCreatesFolderAndFileThenReloadsTheSameIdentity) {
  ScopedEnv env{{"APPDATA", dir_.c_str()}};
  log::CaptureSink sink;
  const auto created = load_user_identity();
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->path, file());
  EXPECT_FALSE(created->password_hash.has_value());
  const std::string id_text = format_session_id(created->session_id);
  EXPECT_EQ(read(file()), file_bytes(id_text, std::nullopt));
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(sink.messages(TARGET), std::vector<std::string>{"Создана новая личность: " + id_text});

  sink.clear();
  const auto loaded = load_user_identity();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, *created);
  EXPECT_EQ(read(file()), file_bytes(id_text, std::nullopt));
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0].level, log::Level::info);
  EXPECT_EQ(sink.lines()[0].message, "Личность загружена из " + file().string());
}

TEST_F(IdentityFileTest, PasswordRoundTripWritesExactBytes) {
  write(file(), R"({"extra": [1, {"a": null}], "session_id": "001234567", "password_hash": null})");
  auto identity = load_or_create_identity(file());
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->session_id, 1234567u);

  ASSERT_TRUE(set_identity_password(*identity, "пароль-1").has_value());
  ASSERT_TRUE(identity->password_hash.has_value());
  EXPECT_TRUE(verify_password("пароль-1", *identity->password_hash));
  // Hyphenated ID, unknown key gone, hash verbatim.
  EXPECT_EQ(read(file()), file_bytes("001-234-567", *identity->password_hash));
  EXPECT_FALSE(fs::exists(temporary()));

  const auto reloaded = load_or_create_identity(file());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(*reloaded, *identity);
}

TEST_F(IdentityFileTest, SavedTextsAreEscapedAsJson) {
  const Identity identity{file(), "a\"b\\c\n\x01/Ж", 0};
  ASSERT_TRUE(save_identity(identity).has_value());
  EXPECT_EQ(read(file()), file_bytes("000-000-000", "a\\\"b\\\\c\\n\\u0001/Ж"));
  const auto loaded = load_or_create_identity(file());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, identity);
}

struct AcceptCase {
  const char* name;
  std::string text;
  SessionId id;
  std::optional<std::string> hash;
};

TEST_F(IdentityFileTest, ReaderAcceptsRecordForms) {
  const std::string hash{HASH};
  const AcceptCase cases[] = {
      {"as written", file_bytes("001-234-567", hash), 1234567, hash},
      {"null hash", file_bytes("001-234-567", std::nullopt), 1234567, std::nullopt},
      {"no hash key", R"({"session_id":"999-999-999"})", 999999999, std::nullopt},
      {"keys reversed", R"({"password_hash":"x","session_id":"000-000-001"})", 1, "x"},
      {"white space around", " \t\r\n{\"session_id\":\"001-234-567\"}\r\n\t ", 1234567,
       std::nullopt},
      {"unknown keys, repeated", R"({"a":1,"session_id":"001234567","a":{"b":[true]},"a":null})",
       1234567, std::nullopt},
      {"ID without hyphens", R"({"session_id":"001234567","password_hash":null})", 1234567,
       std::nullopt},
      {"escaped ID digits", R"({"session_id":"\u0030\u0030\u0031-234-567"})", 1234567,
       std::nullopt},
      {"hash that is no PHC string", R"({"session_id":"001-234-567","password_hash":"кот"})",
       1234567, "кот"},
      {"array of one", R"(["001-234-567"])", 1234567, std::nullopt},
      {"array of two", R"(["001-234-567","h"])", 1234567, "h"},
      {"array with null hash", R"(["001-234-567",null])", 1234567, std::nullopt},
      // Unknown members are skipped whatever their number.
      {"unknown key beyond a double", R"({"session_id":"001-234-567","note":1e400})", 1234567,
       std::nullopt},
      {"unknown key with a long number",
       R"({"session_id":"001-234-567","note":[1)" + std::string(400, '0') + R"(e-400,-9)" +
           std::string(400, '9') + "]}",
       1234567, std::nullopt},
  };
  for (const auto& c : cases) {
    write(file(), c.text);
    const auto identity = load_or_create_identity(file());
    ASSERT_TRUE(identity.has_value()) << c.name << ": " << identity.error();
    EXPECT_EQ(identity->session_id, c.id) << c.name;
    EXPECT_EQ(identity->password_hash, c.hash) << c.name;
    EXPECT_EQ(identity->path, file()) << c.name;
    EXPECT_EQ(read(file()), c.text) << c.name << ": a readable file is never rewritten";
  }
}

struct RefuseCase {
  const char* name;
  std::string bytes;
  error::ErrorKind kind;
  std::string text;
};

TEST_F(IdentityFileTest, ReaderRefusesAndLeavesTheFileAlone) {
  using error::ErrorKind;
  const RefuseCase cases[] = {
      {"empty file", "", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: EOF while parsing a value at line 2 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{\"session_id\":\"001-234-567\"}", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: expected value at line 1 column 1"},
      {"numeric ID", R"({"session_id":1234567})", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: invalid type: integer `1234567`, expected a string "
       "at line 1 column 15"},
      {"null ID", R"({"session_id":null})", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: invalid type: null, expected a string at line 1 "
       "column 15"},
      {"hash beyond a double", R"({"session_id":"001-234-567","password_hash":1e400})",
       ErrorKind::Connection,
       "Connection error: Конфиг повреждён: number out of range at line 1 column 45"},
      {"numeric hash", R"({"session_id":"001-234-567","password_hash":5})", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: invalid type: integer `5`, expected a string at line 1 "
       "column 45"},
      {"missing ID", R"({"password_hash":null})", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: missing field `session_id` at line 1 column 22"},
      {"ID twice", R"({"session_id":"001-234-567","session_id":"001-234-568"})",
       ErrorKind::Connection,
       "Connection error: Конфиг повреждён: duplicate field `session_id` at line 1 column 29"},
      {"hash twice", R"({"session_id":"001-234-567","password_hash":null,"password_hash":null})",
       ErrorKind::Connection,
       "Connection error: Конфиг повреждён: duplicate field `password_hash` at line 1 column 50"},
      {"two objects", "{\"session_id\":\"001-234-567\"}\n{\"session_id\":\"001-234-567\"}",
       ErrorKind::Connection,
       "Connection error: Конфиг повреждён: trailing characters at line 2 column 1"},
      {"trailing text", "{\"session_id\":\"001-234-567\"} x", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: trailing characters at line 1 column 30"},
      {"cut short", "{\"session_id\":\"001-234-567\"", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: EOF while parsing an object at line 1 column 27"},
      {"empty array", "[]", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: invalid length 0, expected struct StoredIdentity with "
       "2 elements at line 1 column 2"},
      {"array of three", R"(["001-234-567",null,1])", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: trailing characters at line 1 column 21"},
      {"a string", R"("001-234-567")", ErrorKind::Connection,
       "Connection error: Конфиг повреждён: invalid type: string \"001-234-567\", expected struct "
       "StoredIdentity at line 1 column 1"},
      {"not UTF-8 outside a string", "{\"session_id\":\"001-234-567\"}\xFF", ErrorKind::Io,
       "IO error: stream did not contain valid UTF-8"},
      {"not UTF-8 inside a string", "{\"session_id\":\"001-234-567\",\"x\":\"\xC0\xAF\"}",
       ErrorKind::Io, "IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(file(), c.bytes);
    log::CaptureSink sink;
    const auto before = snapshot();
    const auto identity = load_or_create_identity(file());
    ASSERT_TRUE(identity.has_error()) << c.name;
    EXPECT_EQ(identity.error().kind(), c.kind) << c.name;
    EXPECT_EQ(identity.error().text(), c.text) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    EXPECT_TRUE(sink.messages(TARGET).empty()) << c.name;
  }
}

TEST_F(IdentityFileTest, UnreadableIdIsReplacedAndTheHashKept) {
  for (const char* id : {"12-34", "1234567890", "", "abc"}) {
    const std::string text = std::string(R"({"session_id":")") + id + R"(","password_hash":"h"})";
    write(file(), text);
    log::CaptureSink sink;
    const auto identity = load_or_create_identity(file());
    ASSERT_TRUE(identity.has_value()) << id;
    EXPECT_EQ(identity->password_hash, "h");
    EXPECT_LT(identity->session_id, SESSION_ID_COUNT);
    EXPECT_EQ(read(file()), file_bytes(format_session_id(identity->session_id), "h")) << id;
    ASSERT_EQ(sink.lines().size(), 1u) << id << ": no INFO after the WARN";
    EXPECT_EQ(sink.lines()[0], (log::CapturedLine{log::Level::warn, std::string(TARGET),
                                                  "ID в конфиге нечитаемый, выдаём новый"}));
    const auto reloaded = load_or_create_identity(file());
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(*reloaded, *identity);
  }
}

TEST_F(IdentityFileTest, FileThatCannotBeExaminedOrReadIsLeftAlone) {
  // Both are errors, never a reason to write a new identity over the old one.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::errc code;
  };
  const Case cases[] = {
      {"symbolic link to itself, cannot be examined",
       [&] {
         fs::create_directories(file().parent_path());
         fs::create_symlink(file().filename(), file());
       },
       std::errc::too_many_symbolic_link_levels},
      {"folder in the file's place, cannot be read", [&] { write(file() / "keep", "kept"); },
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "vantu");
    c.make();
    const auto before = snapshot();
    const auto identity = load_or_create_identity(file());
    ASSERT_TRUE(identity.has_error()) << c.name;
    EXPECT_EQ(identity.error().kind(), error::ErrorKind::Io) << c.name;
    EXPECT_EQ(identity.error().io_code(), c.code) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(IdentityFileTest, FailedFirstSaveIsReturnedWithoutLogging) {
  // "vantu" is a file, so the folder cannot be created.
  write(dir_ / "vantu", "not a folder");
  log::CaptureSink sink;
  const auto identity = load_or_create_identity(file());
  ASSERT_TRUE(identity.has_error());
  EXPECT_EQ(identity.error().kind(), error::ErrorKind::Io);
  EXPECT_EQ(read(dir_ / "vantu"), "not a folder");
  EXPECT_TRUE(sink.messages(TARGET).empty());
}

TEST_F(IdentityFileTest, FailedSaveOfUnreadableIdIsReturned) {
  write(file(), R"({"session_id":"12-34"})");
  fs::create_directory(temporary());
  const auto identity = load_or_create_identity(file());
  ASSERT_TRUE(identity.has_error());
  EXPECT_EQ(identity.error().kind(), error::ErrorKind::Io);
  EXPECT_EQ(read(file()), R"({"session_id":"12-34"})");
}

// A failed save leaves the old file as it was and no temporary file of its own behind (one
// that is half written, or whole but not renamed, holds a hash the user was told was not
// stored); something else in the temporary file's place is not the save's to remove.
TEST_F(IdentityFileTest, FailedPasswordSaveKeepsNewHashInMemoryAndOldFile) {
  const std::string old_text = file_bytes("001-234-567", HASH);
  struct Step {
    const char* name;
    std::function<void()> break_it;
    bool fill_the_disk;
    bool folder_at_temporary;  // what the temporary file's place holds afterwards
  };
  const Step steps[] = {
      {"temporary file cannot be created", [&] { fs::create_directory(temporary()); }, false, true},
      {"temporary file cannot be written whole", [] {}, true, false},
      {"rename over the file fails",
       [&] {
         fs::remove(file());
         write(file() / "keep", old_text);
       },
       false, false},
  };
  for (const auto& step : steps) {
    fs::remove_all(dir_ / "vantu");
    write(file(), old_text);
    auto identity = load_or_create_identity(file());
    ASSERT_TRUE(identity.has_value()) << step.name;
    step.break_it();
    const auto before = identity->password_hash;
    const auto result = [&] {
      std::optional<FileSizeLimit> full;
      if (step.fill_the_disk)
        full.emplace(16);
      return set_identity_password(*identity, "новый пароль");
    }();
    ASSERT_TRUE(result.has_error()) << step.name;
    EXPECT_EQ(result.error().kind(), error::ErrorKind::Io) << step.name;
    ASSERT_TRUE(identity->password_hash.has_value());
    EXPECT_NE(identity->password_hash, before) << step.name;
    EXPECT_TRUE(verify_password("новый пароль", *identity->password_hash)) << step.name;
    EXPECT_EQ(read(fs::is_directory(file()) ? file() / "keep" : file()), old_text) << step.name;
    if (step.folder_at_temporary) {
      EXPECT_TRUE(fs::is_directory(temporary())) << step.name;
    } else {
      EXPECT_FALSE(fs::exists(temporary())) << step.name << ": the temporary file stays";
    }
  }
}

TEST_F(IdentityFileTest, RefusedPasswordChangesNothing) {
  const std::string old_text = file_bytes("001-234-567", HASH);
  write(file(), old_text);
  auto identity = load_or_create_identity(file());
  ASSERT_TRUE(identity.has_value());
  const Identity before = *identity;
  const auto result = set_identity_password(*identity, "12345");
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(), "Connection error: Пароль короче 6 символов");
  EXPECT_EQ(*identity, before);
  EXPECT_EQ(read(file()), old_text);
  EXPECT_FALSE(fs::exists(temporary()));
}

// A save killed before its rename leaves its temporary file, which is never read: it goes as
// soon as the identity file has loaded, or with the first save's rename when there was no file.
// Beside a file that does not load, where it may be all that holds the user's ID, it stays.
TEST_F(IdentityFileTest, LeftoverTemporaryFileIsNeverReadAndDoesNotStay) {
  const std::string stale =
      "{\"session_id\":\"999-999-999\",\"password_hash\":\"stale and much longer\"}";
  struct Case {
    const char* name;
    std::optional<std::string> file_text;
    bool loads;
  };
  const Case cases[] = {
      {"beside a readable file", file_bytes("001-234-567", std::nullopt), true},
      {"without a file: the first save was killed", std::nullopt, true},
      {"beside a file that is no identity", std::string("{\"session_id\":"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "vantu");
    write(temporary(), stale);
    if (c.file_text)
      write(file(), *c.file_text);
    const auto before = snapshot();
    auto identity = load_or_create_identity(file());
    if (!c.loads) {
      EXPECT_TRUE(identity.has_error());
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    ASSERT_TRUE(identity.has_value());
    EXPECT_NE(identity->session_id, 999999999u);
    if (c.file_text) {
      EXPECT_EQ(identity->session_id, 1234567u);
    }
    EXPECT_FALSE(fs::exists(temporary())) << "left after the start";
    ASSERT_TRUE(set_identity_password(*identity, "шесть!").has_value());
    EXPECT_EQ(read(file()),
              file_bytes(format_session_id(identity->session_id), *identity->password_hash));
    EXPECT_FALSE(fs::exists(temporary()));
  }
}

struct FolderCase {
  const char* name;
  std::optional<std::string> appdata, xdg, home;
  std::optional<std::string> folder;  // expected folder holding "vantu"; none is the error
};

TEST_F(IdentityFileTest, PerUserFolderComesFromTheEnvironment) {
  const std::string d = dir_.string();
  const FolderCase cases[] = {
      {"APPDATA first", d + "/a", d + "/x", d + "/h", d + "/a"},
      {"then XDG_CONFIG_HOME", std::nullopt, d + "/x", d + "/h", d + "/x"},
      {"relative XDG_CONFIG_HOME ignored", std::nullopt, "rel", d + "/h", d + "/h/.config"},
      {"empty XDG_CONFIG_HOME ignored", std::nullopt, "", d + "/h", d + "/h/.config"},
      {"then HOME", std::nullopt, std::nullopt, d + "/h", d + "/h/.config"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty HOME", std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"APPDATA", c.appdata ? c.appdata->c_str() : nullptr},
                  {"XDG_CONFIG_HOME", c.xdg ? c.xdg->c_str() : nullptr},
                  {"HOME", c.home ? c.home->c_str() : nullptr}};
    const auto identity = load_user_identity();
    if (!c.folder) {
      ASSERT_TRUE(identity.has_error()) << c.name;
      EXPECT_EQ(identity.error().text(),
                "Connection error: Не найден домашний каталог пользователя");
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << c.name << ": " << identity.error();
    EXPECT_EQ(identity->path, fs::path(*c.folder) / "vantu" / "identity.json") << c.name;
    EXPECT_TRUE(fs::is_regular_file(identity->path)) << c.name;
  }
}

TEST_F(IdentityFileTest, EmptyAppdataIsTheWorkingFolder) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  ScopedEnv env{{"APPDATA", ""}};
  const auto identity = load_user_identity();
  fs::current_path(cwd);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->path, fs::path("vantu") / "identity.json");
  EXPECT_TRUE(fs::is_regular_file(file()));
}

}  // namespace
}  // namespace remote_desktop_core::connection
