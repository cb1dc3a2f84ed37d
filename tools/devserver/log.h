#pragma once
// The service's hash-chained log: appending entries and the JSON forms in
// which entries are served.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "state.h"
#include "translog/translog.h"

namespace devserver {

// Appends the entry recording `payload` as `handle`'s keyset now, linked to
// the last entry of `next`.
void appendEntry(State& next, const std::string& handle, const std::string& payload);

// One entry as a JSON object.
std::string entryJSON(const translog::Entry& e);
// Each handle's log answer, newest first, for every handle with an entry.
std::map<std::string, std::string> renderLogs(const std::vector<translog::Entry>& log);

// The answer to an accepted keyset: its sequence and the entry that records
// it.
std::string uploadAnswer(std::uint64_t sequence, const translog::Entry& entry);

}  // namespace devserver
