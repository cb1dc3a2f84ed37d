#pragma once
// The faults a test can set on the service (POST /v1/test/fault): each one
// spoils the log or checkpoint answers in one way that a client must notice.

#include <optional>
#include <string_view>
#include <vector>

#include "translog/translog.h"

namespace devserver {

enum class Fault {
  none,
  tamperEntry,
  headMismatch,
  badCheckpointSignature,
  noCheckpoint,
  emptyLog,
  serveHandle,
  foreignEntry,
  repeatedEntry,
  oldestFirst,
  staleCheckpoint,
  olderCheckpoint,
  otherCheckpointKey
};

// The fault of that name ("tamper-entry" …), or none for an unknown name.
std::optional<Fault> faultNamed(std::string_view name);

// Whether `f` changes the entries of a log answer, which is then built from
// the entries instead of served as rendered.
bool changesLogEntries(Fault f);
// Applies `f` to one handle's entries, newest first.
void applyLogFault(Fault f, std::vector<translog::Entry>& entries);

// The entry a checkpoint covers under `f`: the newest one when honest. `log`
// is not empty.
const translog::Entry& checkpointEntry(Fault f, const std::vector<translog::Entry>& log);

}  // namespace devserver
