#include "sshkey/ssh_tools.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace sshtest {

util::Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input) {
  platform::ProcessSpec child;
  child.program = program;
  child.args = args;
  child.input = platform::ProcessSpec::Input::bytes;
  child.inputBytes = input;
  child.captureOutput = true;
  VELLUM_TRY_ASSIGN(auto res, platform::runProcess(child));
  return res.output;
}

std::string keygen(const testutil::TempDir& dir, const std::string& name, const std::string& type, int bits,
                   const std::string& passphrase, const std::vector<std::string>& extra) {
  std::string path = dir.file(name);
  std::vector<std::string> args{"-q", "-t", type, "-N", passphrase, "-C", name + "@test", "-f", path};
  if (bits != 0) {
    args.push_back("-b");
    args.push_back(std::to_string(bits));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  auto res = run("ssh-keygen", args);
  if (!res) {
    std::fprintf(stderr, "ssh-keygen %s: %s\n", name.c_str(), res.error().text().c_str());
    std::abort();
  }
  return path;
}

const std::string& sharedRsaKey() {
  static testutil::TempDir dir("vellum-ssh");
  static std::string path = keygen(dir, "rsa3072", "rsa", 3072);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), 0600);
}

const std::vector<KeySpec>& fastKeySpecs() {
  static const std::vector<KeySpec> specs{
      {"ed25519", "ed25519", 0},
      {"ecdsa256", "ecdsa", 256},
      {"ecdsa384", "ecdsa", 384},
      {"ecdsa521", "ecdsa", 521},
  };
  return specs;
}

}  // namespace sshtest
