/*
 * Turns the crypto library's locked pool off through an environment default.
 */
#include "sshkey/locked_memory.h"

#include "platform/env_set.h"

namespace sshkey {

void withoutLockedMemory() { platform::setEnvDefault("BOTAN_MLOCK_POOL_SIZE", "0"); }

}  // namespace sshkey
