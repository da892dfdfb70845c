// The worker's "-installCert": the installation's certificates in the copy path.
#pragma once

namespace quillar::worker {

// Makes the certificates unless an installation exists (or renew is asked for) and prints what
// it wrote. The program's exit code: 0 done or nothing to do, 1 failed.
int installCert(bool renew);

} // namespace quillar::worker
