#pragma once
// Test helper: a fresh temporary directory per test, removed with everything
// in it.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace testutil {

// Makes a new directory `prefix` plus random characters in the system's
// temporary directory, readable and writable by the owner only (as mkdtemp
// makes it), and returns its path in UTF-8. Aborts when it cannot.
inline std::string makeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) std::abort();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 10; ++i) name += kChars[random() % (sizeof kChars - 1)];
    const fs::path dir = base / name;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      if (ec) std::abort();
      // u8string: on Windows string() would convert to the ANSI code page.
      const std::u8string utf8 = dir.u8string();
      return std::string(utf8.begin(), utf8.end());
    }
    if (ec) std::abort();  // anything but a name already taken
  }
  std::abort();
}

class TempDir {
 public:
  TempDir() : path_(makeTempDir("vellum-test-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testutil
