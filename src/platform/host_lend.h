#pragma once
// Lending a place to the data folder's host id where its file system gives no idmapped mount: the
// daemon's own agent folders become the id's, and any other place gets the id's entries in its ACLs for
// as long as a launch holds it.

#include <memory>
#include <string>
#include <sys/types.h>

#include "util/error.h"

namespace quorvane {

// Makes what lies at the path reachable by the id through a plain clone: inside the data folder a
// writable place and all it holds become the id's (a file with other names is left as it is) and a
// read-only one readable by it through its ACLs; outside, the id gets ACL entries (a writable folder's
// default ACL too) that the returned lease takes back when its last holder lets it go, together with
// the ownership of what the id made there, which goes back to the place's owner. A file system with no
// ACLs refuses, naming the path; nothing to take back answers an empty lease.
Result<std::shared_ptr<void>> lend_without_idmap(const std::string& path, bool writable, uid_t id);

// Takes back what a daemon that ended without letting its leases go had lent; once at start.
void withdraw_recorded_host_lends();

}  // namespace quorvane
