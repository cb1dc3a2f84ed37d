#pragma once
// Whether the crypto library locks memory for key material in this process.

namespace sshkey {

// For a program, or a command, that holds no secret key; called before the
// first cryptographic operation. The crypto library sets up a pool of locked
// memory for key material at its first allocation (128 pages, each mapped,
// locked, unlocked and unmapped with a system call of its own) unless
// BOTAN_MLOCK_POOL_SIZE is 0: a cost that buys nothing where only public keys
// are read, as in the sshd helper that runs at every login. Sets the variable
// to 0 unless the environment sets it already. Only the library's POSIX build
// reads it; its Windows build sizes the pool from the working set.
void withoutLockedMemory();

}  // namespace sshkey
