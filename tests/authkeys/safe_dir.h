#pragma once
// A fresh directory that only this test's user (and root) can change, all
// the way up: the programs under test refuse anything else, and the system's
// temporary directory is writable by everyone. It lies in the build tree,
// or in /run for root when the build tree is not safe itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_status.h"

namespace authkeys_test {

class SafeDir {
 public:
  SafeDir() {
    make(std::string(VELLUM_BINARY_DIR) + "/authkeys-test-XXXXXX");
    // A build tree below the temporary directory (a CI clone) is unusable;
    // root has /run, which only root can change.
    if (!unusable().empty() && ::geteuid() == 0 && std::filesystem::is_directory("/run")) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      make("/run/vellum-authkeys-test-XXXXXX");
    }
  }
  ~SafeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SafeDir(const SafeDir&) = delete;
  SafeDir& operator=(const SafeDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Why the directory does not pass the check itself (a build tree below a
  // directory that others may write), or empty when it does.
  std::string unusable() const {
    auto st = platform::checkOnlyWritableBy(path_, platform::effectiveUser());
    return st ? "" : st.error().text();
  }

 private:
  void make(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }

  std::string path_;
};

}  // namespace authkeys_test
