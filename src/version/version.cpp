/*
 * Chooses the program's version and commit from what the build recorded and joins them into the
 * texts shown to users. The public functions at the end fetch the build's values and hand them to
 * the rules in detail, which work on their arguments alone and so can be run over explicit inputs.
 * Nothing is cached or shared between calls.
 */
#include "version/version.h"

#include <string>

namespace version {
namespace {

// The "-" matters to format: it lets a commit be added, as in "0.3.0-dev+1a2b3c4d".
constexpr std::string_view kFallback = "0.3.0-dev";

// Drops one "v" at most, so "vv1" becomes "v1"; the empty test keeps front() off an empty view.
std::string withoutV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

namespace detail {

std::string versionFrom(std::string_view buildText, const std::optional<BuildInfo>& info) {
  if (!buildText.empty()) return withoutV(buildText);
  if (info && !info->moduleVersion.empty() && info->moduleVersion != "(devel)") return withoutV(info->moduleVersion);
  return std::string(kFallback);
}

std::string commitFrom(std::string_view buildCommit, const std::optional<BuildInfo>& info) {
  if (!buildCommit.empty()) return std::string(buildCommit);
  if (!info) return "";
  std::string revision;
  bool modified = false;
  for (const auto& s : info->settings) {
    if (s.key == "vcs.revision") revision = s.value;
    if (s.key == "vcs.modified") modified = s.value == "true";
  }
  // Cut before the suffix goes on, or "-dirty" would be lost. Without a revision the modified flag
  // has no effect.
  if (revision.size() > 8) revision.resize(8);
  if (!revision.empty() && modified) return revision + "-dirty";
  return revision;
}

std::string format(std::string_view version, std::string_view commit) {
  std::string_view bare = commit;
  constexpr std::string_view kDirty = "-dirty";
  // The size test comes first because the subtraction would wrap for a commit shorter than the
  // suffix.
  if (bare.size() >= kDirty.size() && bare.substr(bare.size() - kDirty.size()) == kDirty) {
    bare.remove_suffix(kDirty.size());
  }
  // "0.3.0-dev" with "1a2b3c4d-dirty" gives "0.3.0-dev+1a2b3c4d-dirty", while "1.2.0" stays as it
  // is.
  if (commit.empty() || version.find('-') == std::string_view::npos || version.find('+') != std::string_view::npos ||
      version.find(bare) != std::string_view::npos) {
    return std::string(version);
  }
  std::string out(version);
  out += '+';
  out += commit;
  return out;
}

std::string target() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* arch = "386";
#elif defined(__arm__) || defined(_M_ARM)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
  return os + "/" + arch;
}

// Clang also defines __GNUC__, so it has to be tested before GCC.
std::string compiler() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return "msvc " + std::to_string(_MSC_FULL_VER);
#else
  return "unknown compiler";
#endif
}

}  // namespace detail

std::string Version() { return detail::versionFrom(detail::buildVersionText(), detail::buildInfo()); }

std::string Commit() { return detail::commitFrom(detail::buildCommit(), detail::buildInfo()); }

std::string String() { return detail::format(Version(), Commit()); }

std::string Long() { return "vellum " + String() + " (" + detail::target() + ", " + detail::compiler() + ")"; }

}  // namespace version
