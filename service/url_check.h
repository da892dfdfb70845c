// Domain lists with "*" wildcards, and the check of one origin against them.
#pragma once

namespace quillar::service {

void setUnlockURL(const char* domainList);
void unlock(const char* domain);
bool unlockFlag();

} // namespace quillar::service
