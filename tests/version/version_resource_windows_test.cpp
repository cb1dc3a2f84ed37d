// The Windows programs' resources, read back from the built .exe files with
// the system's own calls: the version resource carries the text that
// `vellum.exe version` prints (its leading digits as the numeric version),
// and the application manifest is embedded, parses as one, and declares the
// long paths and the supported Windows versions.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/wide_windows.h"

namespace {

const std::string kVellum = VELLUM_BINARY_DIR "/vellum.exe";
const std::string kAuthorizedKeys = VELLUM_BINARY_DIR "/vellum-authorized-keys.exe";

bool exists(const std::string& path) {
  return GetFileAttributesW(platform::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The version text `vellum.exe version` prints: "vellum TEXT (os/arch, compiler)".
std::string printedVersion() {
  platform::ProcessSpec child;
  child.program = kVellum;
  child.args = {"version"};
  child.input = platform::ProcessSpec::Input::null;
  child.captureOutput = true;
  child.timeout = std::chrono::seconds(120);
  auto res = platform::runProcess(child);
  if (!res) {
    ADD_FAILURE() << "vellum.exe version: " << res.error().text();
    return "";
  }
  std::smatch m;
  const std::regex line(R"(^vellum (\S+) \(windows/amd64, [^)]+\)\n$)");
  if (!std::regex_match(res->output, m, line)) {
    ADD_FAILURE() << "vellum.exe version printed " << res->output;
    return "";
  }
  return m[1].str();
}

struct VersionResource {
  unsigned fileVersion[4] = {};
  unsigned productVersion[4] = {};
  DWORD flags = 0;
  std::string fileVersionText, productVersionText, originalFilename;
};

std::string stringValue(const std::vector<char>& block, const wchar_t* name) {
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &len) || value == nullptr) return "<missing>";
  // The length counts the terminating NUL.
  std::wstring_view text(static_cast<const wchar_t*>(value), len);
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return platform::narrow(text);
}

VersionResource readVersion(const std::string& exe) {
  VersionResource out;
  const std::wstring wexe = platform::widen(exe);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wexe.c_str(), &ignored);
  if (size == 0) {
    ADD_FAILURE() << exe << " has no version resource (error " << GetLastError() << ")";
    return out;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(wexe.c_str(), 0, size, block.data())) {
    ADD_FAILURE() << "GetFileVersionInfoW " << exe << ": error " << GetLastError();
    return out;
  }
  void* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), L"\\", &fixed, &len) || len < sizeof(VS_FIXEDFILEINFO)) {
    ADD_FAILURE() << exe << " has no fixed file information";
    return out;
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_APP));
  const DWORD parts[4] = {info->dwFileVersionMS, info->dwFileVersionLS, info->dwProductVersionMS,
                          info->dwProductVersionLS};
  out.fileVersion[0] = HIWORD(parts[0]);
  out.fileVersion[1] = LOWORD(parts[0]);
  out.fileVersion[2] = HIWORD(parts[1]);
  out.fileVersion[3] = LOWORD(parts[1]);
  out.productVersion[0] = HIWORD(parts[2]);
  out.productVersion[1] = LOWORD(parts[2]);
  out.productVersion[2] = HIWORD(parts[3]);
  out.productVersion[3] = LOWORD(parts[3]);
  out.flags = info->dwFileFlags & info->dwFileFlagsMask;
  out.fileVersionText = stringValue(block, L"FileVersion");
  out.productVersionText = stringValue(block, L"ProductVersion");
  out.originalFilename = stringValue(block, L"OriginalFilename");
  return out;
}

// The embedded manifest's bytes, or none.
std::optional<std::string> manifestOf(const std::string& exe) {
  const HMODULE image =
      LoadLibraryExW(platform::widen(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) {
    ADD_FAILURE() << "LoadLibraryExW " << exe << ": error " << GetLastError();
    return std::nullopt;
  }
  std::optional<std::string> out;
  // CREATEPROCESS_MANIFEST_RESOURCE_ID: the one the loader reads at start.
  if (HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); res != nullptr) {
    const HGLOBAL loaded = LoadResource(image, res);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data != nullptr) out.emplace(static_cast<const char*>(data), SizeofResource(image, res));
  }
  FreeLibrary(image);
  return out;
}

// What the leading MAJOR.MINOR.PATCH digits of a version text give, 0 for
// those missing.
std::vector<unsigned> leadingDigits(const std::string& text) {
  std::vector<unsigned> out;
  std::size_t i = 0;
  while (out.size() < 3 && i < text.size() && text[i] >= '0' && text[i] <= '9') {
    unsigned n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') n = n * 10 + static_cast<unsigned>(text[i++] - '0');
    out.push_back(n);
    if (i == text.size() || text[i] != '.') break;
    ++i;
  }
  out.resize(4, 0);
  return out;
}

TEST(WindowsResources, VersionIsWhatVersionPrints) {
  const std::string printed = printedVersion();
  ASSERT_FALSE(printed.empty());
  const std::vector<unsigned> digits = leadingDigits(printed);

  struct Case {
    std::string exe;
    std::string fileName;
  };
  std::vector<Case> cases = {{kVellum, "vellum.exe"}};
  // The sshd helper is built for Windows only in some trees.
  if (exists(kAuthorizedKeys)) cases.push_back({kAuthorizedKeys, "vellum-authorized-keys.exe"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const VersionResource v = readVersion(c.exe);
    EXPECT_EQ(v.fileVersionText, printed);
    EXPECT_EQ(v.productVersionText, printed);
    EXPECT_EQ(v.originalFilename, c.fileName);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(v.fileVersion[i], digits[static_cast<std::size_t>(i)]) << "file version part " << i;
      EXPECT_EQ(v.productVersion[i], digits[static_cast<std::size_t>(i)]) << "product version part " << i;
    }
    // A pre-release ("0.3.0-dev") says so; a release does not.
    const bool prerelease = printed.substr(0, printed.find('+')).find('-') != std::string::npos;
    EXPECT_EQ((v.flags & VS_FF_PRERELEASE) != 0, prerelease);
  }
}

TEST(WindowsResources, ManifestDeclaresLongPathsAndSupportedWindows) {
  std::vector<std::string> exes = {kVellum};
  if (exists(kAuthorizedKeys)) exes.push_back(kAuthorizedKeys);
  for (const std::string& exe : exes) {
    SCOPED_TRACE(exe);
    const std::optional<std::string> manifest = manifestOf(exe);
    ASSERT_TRUE(manifest.has_value()) << "no RT_MANIFEST resource 1";
    EXPECT_NE(manifest->find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">)"
                             R"(true</longPathAware>)"),
              std::string::npos)
        << *manifest;
    // Windows 10 and 11, 8.1, 8 and 7.
    for (const char* id : {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {
      EXPECT_NE(manifest->find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos) << id;
    }
    EXPECT_NE(manifest->find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos);
    // The process's ANSI code page stays the system's.
    EXPECT_EQ(manifest->find("<activeCodePage"), std::string::npos);

    // The system's own parser takes it, as the loader does when the program
    // starts (a manifest it refuses stops the program from starting at all).
    const std::wstring wexe = platform::widen(exe);
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = wexe.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE act = CreateActCtxW(&ctx);
    EXPECT_NE(act, INVALID_HANDLE_VALUE) << "CreateActCtxW: error " << GetLastError();
    if (act != INVALID_HANDLE_VALUE) ReleaseActCtx(act);
  }
}

}  // namespace
