#pragma once
// A fresh temporary directory per test, removed with everything in it.

#include <string>

namespace testutil {

// Makes a new directory, `prefix` followed by random characters, in the
// system's temporary directory ($TMPDIR, %TMP%), readable and writable by the
// owner alone (as mkdtemp makes it), and returns its path in UTF-8. Throws
// std::runtime_error when it cannot, which GoogleTest reports as a failure of
// the test that asked.
std::string makeTempDir(const std::string& prefix);

class TempDir {
 public:
  // makeTempDir(prefix + "-").
  explicit TempDir(const std::string& prefix = "vellum-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

}  // namespace testutil
