#pragma once
// Lending a place to the data folder's host id where its file system gives no idmapped mount, so that a
// root daemon's sandbox, running as the id, still reaches it through a plain clone.
//
// Three kinds of place, three ways, none of which walks what one agent holds on behalf of another:
// - An economy's folder, read-only: lent once. The first launch that asks walks it, giving the id read
//   entries in every ACL and a default ACL on every folder, the economy's own folder's last (that entry
//   tells it is lent); what is made there afterwards inherits the entries. Later launches touch nothing.
//   What the daemon renames into an economy (a published version, a delivered file) comes with ACLs of
//   its own and is lent by `lend_placed_to_host`.
// - Any other place in the data folder: a writable one (an agent's own folders, a job's artifacts)
//   becomes the id's with all it holds, a read-only one (a launch's input folder) gets the id's read
//   entries. Nothing is taken back: the data folder is the daemon's and its sandboxes'.
// - A place outside the data folder (a job's project, a declared input): the id gets ACL entries (a
//   writable folder's default ACL too) under a lease. When the last holder lets the lease go the entries
//   are taken back and what the id made there goes to the place's owner. The place stays in
//   `run/host-lent` from its first lend until a walk of it finds nothing of the id's; a daemon cut short
//   takes back what that record names when it starts again, and `doctor` names what is still there.
//
// Every walk goes through descriptors opened without following a link, one folder open at a time, with no
// limit on depth.

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/error.h"

namespace quorvane {

// Makes what lies at the path reachable by the id, as above. The answer is the lease to hold for as long
// as a program may use the place (empty where nothing is to be taken back); a launch keeps it in
// `HostIdDrop::leases`. A file system with no ACLs refuses, naming the path.
Result<std::shared_ptr<void>> lend_without_idmap(const std::string& path, bool writable, uid_t id);

// Gives the read entries of its economy's lend to what the daemon has just put at the path, where that
// economy is lent to the data folder's host id; nothing otherwise. Best effort: a place that cannot take
// them stays unreadable to sandboxes, as it would be to any other account.
void lend_placed_to_host(const std::string& path);

// Takes back what the places recorded in `run/host-lent` and held by no lease still hold of their id (a
// daemon that ended without letting its leases go, a take-back that could not finish); at start. A place
// that still holds something stays recorded.
void withdraw_recorded_host_lends();

// The places outside the data folder whose lend is recorded: lent now, or not yet wholly taken back.
std::vector<std::string> recorded_host_lends();

}  // namespace quorvane
