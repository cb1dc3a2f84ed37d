// The test hooks (routed with --test-hooks only): the faults, and keysets and
// profile members stored as given.

#include "faults.h"

#include <algorithm>
#include <map>
#include <string>

#include "keyset/keyset.h"
#include "log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "request.h"
#include "service.h"
#include "support.h"
#include "util/base64.h"
#include "util/text.h"

namespace devserver {

// Maps fault names to Fault values, spoils log answers, picks the entry a checkpoint covers, and
// holds the Service handlers for the test hooks. setFault keeps the chosen fault in fault_ under
// mu_, and userLog and checkpoint consult it on later requests. Faults alter answers only, since
// applyLogFault gets a copy of the entries. storeKeyset and setProfile do change the service's
// state: each validates the request first, then takes the lock, edits a copy of state_ and hands
// that copy to commit.
std::optional<Fault> faultNamed(std::string_view name) {
  // The transparent comparator std::less<> lets find take the string_view without building a
  // std::string.
  static const std::map<std::string, Fault, std::less<>> kFaults = {
      {"none", Fault::none},
      {"tamper-entry", Fault::tamperEntry},
      {"head-mismatch", Fault::headMismatch},
      {"bad-checkpoint-signature", Fault::badCheckpointSignature},
      {"no-checkpoint", Fault::noCheckpoint},
      {"empty-log", Fault::emptyLog},
      {"serve-handle", Fault::serveHandle},
      {"foreign-entry", Fault::foreignEntry},
      {"repeated-entry", Fault::repeatedEntry},
      {"oldest-first", Fault::oldestFirst},
      {"stale-checkpoint", Fault::staleCheckpoint},
      {"older-checkpoint", Fault::olderCheckpoint},
      {"other-checkpoint-key", Fault::otherCheckpointKey},
  };
  const auto f = kFaults.find(name);
  if (f == kFaults.end()) return std::nullopt;
  return f->second;
}

// Must name every fault that applyLogFault handles: userLog serves the rendered text for one left
// out here, so that fault would have no effect.
bool changesLogEntries(Fault f) {
  return f == Fault::tamperEntry || f == Fault::headMismatch || f == Fault::foreignEntry || f == Fault::repeatedEntry ||
         f == Fault::oldestFirst;
}

void applyLogFault(Fault f, std::vector<translog::Entry>& entries) {
  // The branches below use entries[0] and begin() + 1, which need at least one entry.
  if (entries.empty()) return;
  // With two or more entries the second newest is spoiled and the head stays intact; a lone entry
  // is spoiled itself.
  if (f == Fault::tamperEntry) {
    // The stated hash no longer matches the entry.
    translog::Entry& e = entries[entries.size() >= 2 ? 1 : 0];
    e.KeysetHash = translog::HashPayload("tampered:" + e.KeysetHash);
  } else if (f == Fault::headMismatch) {
    // A self-consistent head that records another keyset.
    translog::Entry& e = entries[0];
    e.KeysetHash = translog::HashPayload("other keyset:" + e.KeysetHash);
    // Recomputed after the keyset hash changes, so the entry agrees with itself but no longer with
    // the hash recorded in the log.
    e.EntryHash = e.ComputeHash();
  } else if (f == Fault::foreignEntry) {
    // A self-consistent entry of another user, second in the list.
    translog::Entry e = entries[0];
    e.Handle = "mallory";
    // A head with Seq 7 gives 6; a head with Seq 0 stays at 0, because the unsigned subtraction
    // would wrap.
    e.Seq = entries[0].Seq > 0 ? entries[0].Seq - 1 : 0;
    e.EntryHash = e.ComputeHash();
    entries.insert(entries.begin() + 1, e);
  } else if (f == Fault::repeatedEntry) {
    entries.insert(entries.begin() + 1, entries[0]);
  } else if (f == Fault::oldestFirst) {
    std::reverse(entries.begin(), entries.end());
  }
}

// Returns a reference into the log, so the caller must keep the log unchanged while using it;
// checkpoint holds mu_ for that.
const translog::Entry& checkpointEntry(Fault f, const std::vector<translog::Entry>& log) {
  // A stale checkpoint is an honest one of the log's first entry; an older
  // one leaves out only the newest entry.
  if (f == Fault::staleCheckpoint) return log.front();
  // Three entries give index 1. A log of one entry has nothing older, so its only entry is
  // returned.
  if (f == Fault::olderCheckpoint && log.size() > 1) return log[log.size() - 2];
  return log.back();
}

Reply Service::setFault(std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto name = b->string("fault");
  if (!name) return errorReply(400, name.error().text());
  const auto fault = faultNamed(*name);
  if (!fault) return errorReply(400, "unknown fault " + util::quote(*name));
  std::string as;
  // Only this fault needs "as"; for the others it stays empty, which clears an earlier serveAs_.
  if (*fault == Fault::serveHandle) {
    auto a = b->string("as");
    if (!a) return errorReply(400, a.error().text());
    as = *a;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The second key is obtained once, before fault_ is set, because checkpoint dereferences
  // otherKey_ under this fault. On failure the previous fault stays in force.
  if (*fault == Fault::otherCheckpointKey && !otherKey_) {
    auto key = loadOrMakeKey(platform::joinPath(options_.dataDir, "other_service_key"));
    if (!key) return errorReply(500, key.error().text());
    otherKey_ = std::move(*key);
  }
  fault_ = *fault;
  serveAs_ = as;
  return ok("{\"fault\":" + js(*name) + "}");
}

Reply Service::storeKeyset(std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto handle = b->string("handle");
  if (!handle) return errorReply(400, handle.error().text());
  if (handle->empty()) return errorReply(400, "handle must not be empty");
  auto payloadB64 = b->string("payload_b64");
  if (!payloadB64) return errorReply(400, payloadB64.error().text());
  auto signature = b->string("signature");
  if (!signature) return errorReply(400, signature.error().text());
  auto payload = util::base64Decode(*payloadB64);
  if (!payload) return errorReply(400, "payload_b64: " + payload.error().text());
  std::lock_guard<std::mutex> lock(mu_);
  State next = state_;
  // Indexing creates the record for a new handle. The reference stays valid through appendEntry,
  // which touches only next.Log.
  auto& stored = next.Keysets[*handle];
  // The stored sequence follows the document's own when it has one.
  std::uint64_t seq = stored.Sequence + 1;
  // A payload that does not parse is still stored, one above the stored sequence: 4 becomes 5. A
  // document stating 2 sets 2, even if that is lower.
  if (auto parsed = keyset::Parse(*payload)) seq = parsed->Sequence;
  stored = StoredKeyset{*payload, *signature, seq};
  appendEntry(next, *handle, *payload);
  // Copied before next is moved into commit, as the answer still needs it.
  const translog::Entry entry = next.Log.back();
  if (auto c = commit(std::move(next)); !c) return errorReply(500, "cannot save state: " + c.error().text());
  return ok(uploadAnswer(seq, entry));
}

Reply Service::setProfile(std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto handle = b->string("handle");
  if (!handle) return errorReply(400, handle.error().text());
  struct Member {
    const char* name;
    simdjson::dom::element_type type;
  };
  static constexpr Member kMembers[] = {
      {"display_name", simdjson::dom::element_type::STRING},
      {"identities", simdjson::dom::element_type::ARRAY},
      {"domains", simdjson::dom::element_type::ARRAY},
      {"possession_verified", simdjson::dom::element_type::BOOL},
      {"hardware_attested", simdjson::dom::element_type::BOOL},
      {"pgp_keys", simdjson::dom::element_type::ARRAY},
  };
  // Members are collected here first, so a wrong type in a later one rejects the request before
  // any state changes.
  std::map<std::string, std::string> set;
  for (const auto& m : kMembers) {
    auto v = b->member(m.name);
    if (!v) continue;
    if (v->type() != m.type) return errorReply(400, fmt::format("{} has the wrong type", m.name));
    // Kept as JSON text, so a string keeps its quotes.
    set[m.name] = simdjson::minify(*v);
  }
  std::lock_guard<std::mutex> lock(mu_);
  State next = state_;
  // Members missing from the request keep their stored values.
  for (auto& [name, json] : set) next.Profiles[*handle][name] = json;
  // Indexing alone creates an empty profile for a handle sent without members.
  if (set.empty()) next.Profiles[*handle];
  if (auto c = commit(std::move(next)); !c) return errorReply(500, "cannot save state: " + c.error().text());
  return ok("{}");
}

}  // namespace devserver
