// The application's Windows resources, read back from the executable that carries them (next to
// this test) through the Windows API: the version block, the icon group 32512 with its six PNG
// images, and the manifest's request for the common controls 6.0.0.0.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/product.hpp"
#include "remote_desktop_app/shell/window_icon.hpp"

namespace {

namespace shell = remote_desktop_app::shell;

std::wstring executable() {
  wchar_t own[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  return (std::filesystem::path(std::wstring(own, length)).parent_path() / RD_RESOURCE_EXECUTABLE)
      .wstring();
}

std::wstring widen(std::string_view text) {
  return {text.begin(), text.end()};  // the product's texts are ASCII
}

// "major.minor.patch" as the two numbers of a fixed version, the fourth part 0.
std::pair<DWORD, DWORD> numeric_version(std::string_view text) {
  DWORD parts[3] = {};
  std::size_t at = 0;
  for (DWORD& part : parts) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    part = static_cast<DWORD>(std::stoul(std::string(text.substr(at, end - at))));
    at = end + 1;
  }
  return {(parts[0] << 16) | parts[1], parts[2] << 16};
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(path_.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << std::filesystem::path(path_).string();
  }
  void TearDown() override {
    if (module_ != nullptr)
      FreeLibrary(module_);
  }

  std::span<const std::uint8_t> resource(LPCWSTR type, WORD id) const {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr)
      return {};
    const auto* data = static_cast<const std::uint8_t*>(LockResource(LoadResource(module_, found)));
    return {data, SizeofResource(module_, found)};
  }

  const std::wstring path_ = executable();
  HMODULE module_ = nullptr;
};

TEST_F(Resources, VersionBlockNamesTheProductAndItsVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version block, error " << GetLastError();
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const auto [high, low] = numeric_version(shell::VERSION);
  EXPECT_EQ(high, 0x00000001u) << "0.1";
  EXPECT_EQ(low, 0x00030000u) << "3.0";
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // One translation: language-neutral, code page 1200 (UTF-16).
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 1200);

  const struct {
    const wchar_t* name;
    std::string_view value;
  } strings[] = {{L"CompanyName", shell::COMPANY_NAME},
                 {L"FileDescription", shell::PRODUCT_NAME},
                 {L"ProductName", shell::PRODUCT_NAME},
                 {L"FileVersion", shell::VERSION},
                 {L"ProductVersion", shell::VERSION}};
  for (const auto& s : strings) {
    SCOPED_TRACE(std::filesystem::path(s.name).string());
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + s.name;
    wchar_t* text = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(std::wstring(text), widen(s.value));
  }
  EXPECT_EQ(shell::COMPANY_NAME, "dalvenick");
  EXPECT_EQ(shell::PRODUCT_NAME, "dalvenick-desktop");
}

#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST_F(Resources, IconGroup32512HasEachSizeAsALoadablePngOf32BitsAPixel) {
  const auto group = resource(RT_GROUP_ICON, 32512);
  ASSERT_GE(group.size(), 6u) << "no icon group 32512";
  const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupEntry));
  EXPECT_EQ(count, shell::ICON_SIZES.size());
  const auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + 6);

  for (const int size : shell::ICON_SIZES) {
    SCOPED_TRACE(size);
    const int id = LookupIconIdFromDirectoryEx(const_cast<PBYTE>(group.data()), TRUE, size, size,
                                               LR_DEFAULTCOLOR);
    ASSERT_GT(id, 0);
    const GroupEntry* entry = nullptr;
    for (WORD i = 0; i < count; ++i) {
      if (entries[i].id == id)
        entry = &entries[i];
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->width == 0 ? 256 : entry->width, size) << "the best match is not exact";
    EXPECT_EQ(entry->height == 0 ? 256 : entry->height, size);
    EXPECT_EQ(entry->bits, 32);

    const auto image = resource(RT_ICON, static_cast<WORD>(id));
    ASSERT_EQ(image.size(), entry->bytes);
    ASSERT_GE(image.size(), 26u);
    static constexpr std::uint8_t SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), image.begin())) << "PNG";
    EXPECT_EQ(be32(image, 16), static_cast<std::uint32_t>(size)) << "PNG width";
    EXPECT_EQ(be32(image, 20), static_cast<std::uint32_t>(size)) << "PNG height";
    EXPECT_EQ(image[24], 8) << "bits a channel";
    EXPECT_EQ(image[25], 6) << "RGBA";

    HICON icon =
        CreateIconFromResourceEx(const_cast<PBYTE>(image.data()), static_cast<DWORD>(image.size()),
                                 TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << "not loadable, error " << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ASSERT_NE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap), 0);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    EXPECT_EQ(bitmap.bmBitsPixel, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST_F(Resources, ManifestRequestsCommonControls6) {
  const auto data = resource(RT_MANIFEST, 1);
  ASSERT_FALSE(data.empty()) << "no manifest";
  const std::string manifest(data.begin(), data.end());
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      manifest, found, std::regex(R"(<dependentAssembly>\s*<assemblyIdentity\b([^>]*)/>)")))
      << manifest;
  const std::string identity = found[1];
  for (const char* attribute : {R"(type="win32")", R"(name="Microsoft.Windows.Common-Controls")",
                                R"(version="6.0.0.0")", R"(publicKeyToken="6595b64144ccf1df")"}) {
    EXPECT_TRUE(std::regex_search(identity, std::regex(std::string(R"((^|\s))") + attribute)))
        << attribute << " not in " << identity;
  }

  // What the system makes of it: the activation context built from the manifest holds, after
  // the application itself, a common controls assembly of version 6.0.
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path_.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE context = CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  DWORD index = 2;
  SIZE_T needed = 0;
  QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0,
               &needed);
  ASSERT_GT(needed, 0u) << "no assembly besides the application, error " << GetLastError();
  std::vector<std::uint8_t> buffer(needed);
  ASSERT_TRUE(QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext,
                           buffer.data(), buffer.size(), &needed));
  const auto* assembly =
      reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
  const std::string resolved =
      std::filesystem::path(assembly->lpAssemblyEncodedAssemblyIdentity).string();
  EXPECT_TRUE(std::regex_search(resolved, std::regex(R"(^Microsoft\.Windows\.Common-Controls,)")))
      << resolved;
  EXPECT_TRUE(std::regex_search(resolved, std::regex(R"(version="6\.0\.)"))) << resolved;
  ReleaseActCtx(context);
}

}  // namespace
