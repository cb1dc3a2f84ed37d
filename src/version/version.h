#pragma once
// The program's version: the text of `vellum version` and of the User-Agent
// header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace version {

// The build-time version text without one leading "v"; else the module
// version when it is set and not "(devel)"; else "0.3.0-dev".
std::string Version();
// The build-time commit; else the first 8 characters of the recorded
// revision, with "-dirty" when the tree had uncommitted changes.
std::string Commit();
// format(Version(), Commit()).
std::string String();
// "vellum " + String() + " (os/arch, compiler version)".
std::string Long();

namespace detail {

// What the build recorded about itself.
struct Setting {
  std::string key;
  std::string value;
};
struct BuildInfo {
  std::string moduleVersion;      // "(devel)" for builds from a source tree
  std::vector<Setting> settings;  // "vcs.revision", "vcs.modified"
};

// The rules of Version() and Commit() over explicit inputs; `info` is none
// when no build metadata is available.
std::string versionFrom(std::string_view buildText, const std::optional<BuildInfo>& info);
std::string commitFrom(std::string_view buildCommit, const std::optional<BuildInfo>& info);

// `version` + "+" + `commit`, unless the commit is empty or the version has
// no "-", already has a "+", or already contains the commit (without its
// "-dirty" suffix).
std::string format(std::string_view version, std::string_view commit);

// "linux/amd64", "windows/amd64", "darwin/arm64", ...
std::string target();
// "gcc 12.2.0", "clang 14.0.6", ...
std::string compiler();

// The values this build was configured with (build_info.cpp.in).
std::string_view buildVersionText();
std::string_view buildCommit();
std::optional<BuildInfo> buildInfo();

}  // namespace detail
}  // namespace version
