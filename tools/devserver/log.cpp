// The log's entries and answers, and the signed checkpoint of the log.

#include "log.h"

#include <algorithm>
#include <iterator>

#include "faults.h"
#include "service.h"
#include "sshsig/sshsig.h"
#include "support.h"
#include "util/time.h"

namespace devserver {

// Chains entries into the log, renders them as JSON and answers log and checkpoint requests.
// appendEntry edits the State it is given, and the caller commits it. userLog normally serves text
// from rendered_.logs, but rebuilds the answer from state_.Log when the fault changes entries.
// checkpoint signs a statement about one entry of the whole log. Both handlers hold mu_
// throughout, so the fault and the log cannot change midway.
void appendEntry(State& next, const std::string& handle, const std::string& payload) {
  translog::Entry e;
  e.Seq = next.Log.size();
  e.Handle = handle;
  e.KeysetHash = translog::HashPayload(payload);
  e.PrevHash = next.Log.empty() ? kZeroHash : next.Log.back().EntryHash;
  e.Time = nowSeconds();
  e.EntryHash = e.ComputeHash();
  next.Log.push_back(std::move(e));
}

std::string entryJSON(const translog::Entry& e) {
  return "{\"seq\":" + std::to_string(e.Seq) + ",\"handle\":" + js(e.Handle) + ",\"keyset_hash\":" + js(e.KeysetHash) +
         ",\"prev_hash\":" + js(e.PrevHash) + ",\"time\":" + js(util::formatRFC3339Seconds(e.Time.utc())) +
         ",\"entry_hash\":" + js(e.EntryHash) + "}";
}

std::map<std::string, std::string> renderLogs(const std::vector<translog::Entry>& log) {
  std::map<std::string, std::string> logs;
  // Testing before decrementing visits 2, 1, 0 for three entries and ends without wrapping the
  // unsigned index.
  for (std::size_t i = log.size(); i-- > 0;) {
    std::string& answer = logs[log[i].Handle];
    // An empty string means this is the handle's first entry, so it opens the array.
    answer += answer.empty() ? "[" : ",";
    answer += entryJSON(log[i]);
  }
  for (auto& [handle, answer] : logs) answer += "]";
  return logs;
}

std::string uploadAnswer(std::uint64_t sequence, const translog::Entry& entry) {
  return "{\"sequence\":" + std::to_string(sequence) + ",\"log_seq\":" + std::to_string(entry.Seq) +
         ",\"entry_hash\":" + js(entry.EntryHash) + "}";
}

Reply Service::userLog(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fault_ == Fault::emptyLog) return ok("[]");
  if (!changesLogEntries(fault_)) {
    const auto it = rendered_.logs.find(handle);
    return ok(it != rendered_.logs.end() ? it->second : "[]");
  }
  std::vector<translog::Entry> mine;
  // Walks backwards to give the newest-first order applyLogFault expects, and copies, so
  // state_.Log stays unspoiled.
  std::copy_if(state_.Log.rbegin(), state_.Log.rend(), std::back_inserter(mine),
               [&](const translog::Entry& e) { return e.Handle == handle; });
  applyLogFault(fault_, mine);
  std::string out = "[";
  for (const auto& e : mine) {
    if (out.size() > 1) out += ',';
    out += entryJSON(e);
  }
  return ok(out + "]");
}

Reply Service::checkpoint() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fault_ == Fault::noCheckpoint) return errorReply(503, "checkpoint unavailable");
  // Must precede checkpointEntry, which takes front() or back() of the log.
  if (state_.Log.empty()) return errorReply(404, "the log is empty");
  translog::Checkpoint cp;
  cp.Origin = std::string(kOrigin);
  const translog::Entry& covered = checkpointEntry(fault_, state_.Log);
  cp.Seq = covered.Seq;
  cp.Hash = covered.EntryHash;
  cp.Time = nowSeconds();
  const std::string body = cp.Marshal();
  // The signature covers an extra line that the delivered body lacks, so it does not verify.
  const std::string signedBytes = fault_ == Fault::badCheckpointSignature ? body + "tampered\n" : body;
  // Another key signs, and is delivered with the checkpoint, as after a
  // swap of the service key.
  const bool otherKey = fault_ == Fault::otherCheckpointKey;
  // setFault fills otherKey_ before it sets this fault, so the dereference holds.
  sshkey::Signer& signer = otherKey ? *otherKey_ : *serviceKey_;
  auto sig = sshsig::Sign(signer, signedBytes, translog::kCheckpointNamespace);
  if (!sig) return errorReply(500, "signing the checkpoint: " + sig.error().text());
  // The delivered key matches the signer, so the signature verifies; only comparison with a
  // previously known key reveals the swap.
  const std::string keyLine =
      otherKey ? otherKey_->publicKey().authorizedKey() + " " + std::string(kOrigin) : serviceKeyLine_;
  return ok("{\"body\":" + js(body) + ",\"signature\":" + js(*sig) + ",\"service_key\":" + js(keyLine) + "}");
}

}  // namespace devserver
