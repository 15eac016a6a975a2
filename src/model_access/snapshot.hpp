// The runtime model snapshot: the immutable description of one run's model
// connection, with the secrets themselves read from the credential store. It
// is built once from a resolved profile and then shared read-only (a shared
// pointer to const) by everything that talks to the model for that run;
// `apply_snapshot` turns it into the connection settings of a turn-engine run.
//
// A snapshot holds secret values in memory only: nothing here writes them to a
// file, a trace record or an error text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model_access/credentials.hpp"
#include "model_access/model_profile.hpp"
#include "model_access/profile_resolution.hpp"
#include "model_access/session_options.hpp"

namespace vesko::model_runtime {

struct Snapshot {
    std::string profile_id;
    std::string transport;
    std::string base_url;
    std::string model;
    std::string fallback_model;
    std::string fast_model;
    std::string strong_model;
    std::string agent_model;
    std::string judge_model;
    std::string completion_model;
    std::map<std::string, std::string> custom_headers;
    std::int32_t timeout_ms = 60000;
    std::int32_t max_stream_retries = 4;
    std::string primary_secret;    // secret
    std::string secondary_secret;  // secret
    vesko::model_profiles::FailoverPolicy failover;
};

struct SnapshotResult {
    bool ok = false;
    std::string error;  // empty when ok
    std::shared_ptr<const Snapshot> snapshot;  // empty unless ok
};

// Builds the snapshot of `resolved`, reading its secrets from `store` (which
// may be null: no stored secrets). Fails with the resolution's error when it
// is not ok, and with "active profile credential is unavailable" when there is
// no primary secret for a transport that needs one; each failure writes a warn
// trace record in area "model.snapshot.rejected".
SnapshotResult build_snapshot(const vesko::model_profiles::ResolvedProfile& resolved,
                              const std::shared_ptr<vesko::credentials::Store>& store);

// The secret of one reference: an empty or "env:" reference gives the
// selection's API key for the primary secret and nothing for the secondary;
// any other reference is read from `store`. Empty when there is none.
std::string resolve_secret(const vesko::model_profiles::ResolvedProfile& resolved,
                           const std::shared_ptr<vesko::credentials::Store>& store,
                           const std::string& reference, bool primary);

// Copies the snapshot's connection into `options`: canonical transport, base
// URL, model, primary key, headers; the connect time-out (timeout_ms held to
// 1000..30000); the request time-out (the failover total when failover is on);
// the stream limits from VESKO_STREAM_TTFT_MS and VESKO_STREAM_IDLE_MS (read
// at each call; positive values only, at most INT32_MAX); the retry limit and
// the failover model and key as the failover policy allows. Other options are
// left as they are.
void apply_snapshot(const Snapshot& snapshot, vesko::query::SessionOptions& options);

}  // namespace vesko::model_runtime
