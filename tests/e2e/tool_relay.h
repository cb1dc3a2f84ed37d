#pragma once
// The Linux side of tests/windows/tool_relay.cpp: a server on 127.0.0.1 that
// runs the real ssh-keygen, gpg or ssh for a Windows stand-in under Wine and
// sends back what it wrote and how it ended (the protocol is described
// there). It runs a tool only for a connection that starts with its token,
// with an explicit argument vector, never a shell; only ssh's remote command
// goes to `sh -c`, on this machine, in the home directory given for the
// "remote" account, as sshd would run it there.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// Drive letters (lower case) and the Unix directories Wine maps them to.
using WineDrives = std::map<char, std::string>;

// The drives of a Wine prefix, as its dosdevices/ links name them ("c:" →
// ../drive_c, "z:" → /).
WineDrives wineDrives(const std::string& prefix);

// The Unix path of a Windows path on a mapped drive: "X:\rest" or "X:/rest"
// becomes the drive's directory and the rest with "/" for "\". Anything else
// (a relative or drive-relative path, a UNC path, an unmapped drive, an
// argument that merely contains a path, as "-fC:\key" does) gives none.
// Letter case is kept: Wine finds names case-insensitively, a Linux tool does
// not, but the paths vellum.exe hands on are built from the names Wine
// reports, so they match the directories as they are.
std::optional<std::string> unixPathOf(const std::string& windowsPath, const WineDrives& drives);

class ToolRelay {
 public:
  struct Call {
    std::string tool;
    std::vector<std::string> args;  // as the stand-in sent them
    std::string cwd;                // the same
    std::string input;
  };

  explicit ToolRelay(WineDrives drives);
  ToolRelay(const ToolRelay&) = delete;
  ToolRelay& operator=(const ToolRelay&) = delete;
  ~ToolRelay();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // VELLUM_TOOL_RELAY_PORT and VELLUM_TOOL_RELAY_TOKEN for the stand-ins.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;

  // The environment of the tools started from now on (over this process's),
  // and the home directory of the account ssh "logs in" to.
  void setToolEnv(std::vector<std::pair<std::string, std::optional<std::string>>> env);
  void setRemoteHome(std::string dir);

  // Every call the relay accepted, in order, and how many connections it
  // turned away for a missing or wrong token.
  std::vector<Call> calls() const;
  int rejected() const { return rejected_; }

 private:
  void serve();
  void handle(int fd);
  RunResult runTool(const Call& call);

  WineDrives drives_;
  std::string token_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> rejected_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<std::string>>> toolEnv_;
  std::string remoteHome_;
  std::vector<Call> calls_;
  std::thread thread_;
};

}  // namespace e2e
