// `vesko --cluster-up <fleet>`: for every ssh node of a fleet file, probe the
// host over ssh, pick an install strategy, create the install folder, copy
// the --worker-bin program with scp, store the worker token (when there is
// one) in an owner-only file through ssh's standard input, start the worker
// and print its endpoint; other nodes are skipped and cordoned. The registry
// of the run is written to <root>/.vesko/cluster.json (owner-only, without
// node env). With --dry-run no host is contacted: the strategies for eight
// sample hosts are printed.
//
// Every remote step is `ssh -- <address> <command>` or `scp -- ...`, one at
// a time; an address beginning with "-" is refused with the fleet. The token
// never appears in an argument list, a printed line or a written file other
// than the host's owner-only environment file.
#pragma once

#include <iosfwd>

#include "cli/args.hpp"

namespace vesko::run_modes {

// Exit code: 0, or 1 when the fleet is unusable or a node failed.
int run_cluster_up(const cli::Args& args, std::ostream& out, std::ostream& err);

}  // namespace vesko::run_modes
