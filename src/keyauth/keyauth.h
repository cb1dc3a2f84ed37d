#pragma once
// Turning a known public key into a signer: a named key file, the key file
// beside a .pub file, or the SSH agent; passphrase prompts for encrypted keys.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "sshkey/sshkey.h"
#include "util/error.h"

namespace keyauth {

// Reads a passphrase; the real one reads a line from the console with echo off.
class PassphraseReader {
 public:
  virtual ~PassphraseReader() = default;
  // One line as typed; an error carrying platform::NotATerminal when there is
  // no terminal to ask on.
  virtual util::Result<std::string> readLine() = 0;
  // Whether a person reads standard error, so that a wrong try is worth a word
  // before the next prompt. The real one: whether standard error is a terminal.
  virtual bool showsErrors() const { return false; }
};
PassphraseReader& consoleReader();

class AgentConnection;  // the SSH agent protocol over one connection

// An agent may ask its user to confirm a signature (ssh-add -c) or to touch
// a security key, so an answer may take a while; an agent that has not
// answered after two minutes is taken for unreachable.
inline constexpr std::chrono::seconds kAgentAnswerTimeout{120};

// A connection to the SSH agent; each request on it fails when the agent
// sends nothing for `answerLimit` ("…: no answer within N seconds").
util::Result<std::shared_ptr<AgentConnection>> DialAgent(std::chrono::seconds answerLimit = kAgentAnswerTimeout);

// Loads a private key file. When it is encrypted, prompts "Enter passphrase
// for PATH: " on standard error (a line feed follows each answer) up to three
// times while the answers are wrong and not empty, with "Bad passphrase, try
// again." between tries when the reader shows errors; the last try's error is
// returned. With no terminal to ask on, the error says so and how to do
// without one; other read errors come back unchanged.
util::Result<std::unique_ptr<sshkey::Signer>> LoadPrivate(const std::string& path);
util::Result<std::unique_ptr<sshkey::Signer>> LoadPrivate(const std::string& path, PassphraseReader& reader);

// A signer for `pub` held in the agent.
util::Result<std::unique_ptr<sshkey::Signer>> FromAgent(const sshkey::PublicKey& pub);

// A signer for the key of `pubLine`: `keyFile` when given (and nothing else),
// else the sibling of `pubPath` without ".pub", else the agent.
util::Result<std::unique_ptr<sshkey::Signer>> SignerFor(std::string_view pubLine, const std::string& pubPath,
                                                        const std::string& keyFile);
// The same, with passphrases for encrypted key files read from `reader`.
util::Result<std::unique_ptr<sshkey::Signer>> SignerFor(std::string_view pubLine, const std::string& pubPath,
                                                        const std::string& keyFile, PassphraseReader& reader);

}  // namespace keyauth
