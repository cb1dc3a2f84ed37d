#include "support/temp_dir.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testutil {
namespace {

namespace fs = std::filesystem;

// u8path and u8string: on Windows string() would go through the ANSI code page.
fs::path fromUTF8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string toUTF8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::string makeTempDir(const std::string& prefix) {
  // Lower case only: Windows compares file names whatever their case.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary directory: " + ec.message());
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
    const fs::path dir = base / name;
    // create_directory makes it or finds the name taken, never both: two
    // tests cannot end up sharing one.
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      if (ec) throw std::runtime_error("chmod " + toUTF8(dir) + ": " + ec.message());
      return toUTF8(dir);
    }
    if (ec) throw std::runtime_error("mkdir " + toUTF8(dir) + ": " + ec.message());
  }
  throw std::runtime_error("no free name for a temporary directory " + prefix + "… in " + toUTF8(base));
}

TempDir::TempDir(const std::string& prefix) : path_(makeTempDir(prefix + "-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(fromUTF8(path_), ec);
}

}  // namespace testutil
