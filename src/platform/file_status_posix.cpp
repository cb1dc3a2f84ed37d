/*
 * Walks a path the way the kernel would and checks who may change each entry on it, then offers
 * modification times as a separate, simpler service. The walk keeps two pieces of state:
 * `current`, a directory that has already passed, and `pending`, the components still to resolve.
 * A symbolic link puts its target's components at the front of `pending`, so the check succeeds
 * only once the queue is empty.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace platform {
namespace {

// As the kernel's own limit on links followed while resolving one name.
constexpr int kMaxLinks = 40;

// Drops empty parts and ".", so "/etc//./vellum" gives "etc" and "vellum". ".." is kept, since its
// meaning depends on the links resolved before it. The leading slash is lost, so callers must test
// for it themselves.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The parent of "/" is "/", so a ".." at the root stays there.
std::string parent(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The sticky bit earns no exception: a directory with mode 1777 fails like one with 0777.
util::Status checkEntry(const std::string& path, const struct stat& st, std::uint32_t owner) {
  if (st.st_uid != 0 && st.st_uid != owner) {
    const std::string who = owner == 0 ? "root" : fmt::format("root or uid {}", owner);
    return util::fail(fmt::format("{} is owned by uid {}, not by {}", path, st.st_uid, who));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return util::fail(fmt::format("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777));
  }
  return {};
}

util::Error statError(const std::string& path, int err) {
  std::string text = "stat " + path + ": " + systemErrorText(static_cast<unsigned long>(err));
  if (err == ENOENT) return util::Error(std::move(text), std::make_shared<NotFound>());
  return util::Error(std::move(text));
}

}  // namespace

std::uint32_t effectiveUser() { return static_cast<std::uint32_t>(::geteuid()); }

// The name is resolved here one component at a time, as the kernel does,
// rather than by realpath: a link in a directory that someone else may change
// could be pointed elsewhere after the check, so every directory a link is
// read from must pass as well.
util::Status checkOnlyWritableBy(const std::string& path, std::uint32_t owner) {
  // Without this an empty path would count as relative and check the current directory instead.
  if (path.empty()) return util::fail(statError(path, ENOENT));
  std::deque<std::string> pending;
  // A relative path gets the current directory's components in front, so the directories above it
  // are checked too.
  if (path.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return util::fail(statError(".", errno));
    cwd.resize(cwd.find('\0'));
    for (auto& part : components(cwd)) pending.push_back(std::move(part));
  }
  for (auto& part : components(path)) pending.push_back(std::move(part));

  // The loop checks only children of `current`, so the root needs its own check first.
  std::string current = "/";
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0) return util::fail(statError(current, errno));
  VELLUM_TRY(checkEntry(current, st, owner));
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    // Every directory in `current` has been checked, its parent included.
    if (name == "..") {
      // `current` holds resolved names, so cutting its last component gives the real parent even
      // after a link has moved the walk elsewhere.
      current = parent(current);
      continue;
    }
    const std::string next = child(current, name);
    if (::lstat(next.c_str(), &st) != 0) return util::fail(statError(next, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return util::fail(statError(path, ELOOP));
      // The spare byte reveals truncation: for a size of 10 the buffer holds 11, so n = 10 is
      // complete and n = 11 means the link grew. Some file systems, /proc among them, report size
      // 0 for links, hence the fallback.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return util::fail(statError(next, errno));
      // A link that grew between lstat and readlink is read again next round.
      if (static_cast<std::size_t>(n) >= target.size()) {
        pending.push_front(name);
        --links;
        continue;
      }
      target.resize(static_cast<std::size_t>(n));
      // A relative target starts from `current`, the directory that holds the link.
      if (!target.empty() && target.front() == '/') current = "/";
      const std::vector<std::string> parts = components(target);
      // With "d" pending, a link to "b/c" leaves b, c, d.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    // Only the last component may be something other than a directory.
    if (!pending.empty() && !S_ISDIR(st.st_mode)) return util::fail(statError(next, ENOTDIR));
    VELLUM_TRY(checkEntry(next, st, owner));
    current = next;
  }
  return {};
}

util::Result<util::Time> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::fail(statError(path, errno));
  return util::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
}

util::Status touch(const std::string& path) {
  // A null time array means now, for the access time as well.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    std::string text = "touch " + path + ": " + systemErrorText(static_cast<unsigned long>(errno));
    return util::fail(std::move(text));
  }
  return {};
}

}  // namespace platform
