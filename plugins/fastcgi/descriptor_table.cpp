/*
 * Hands out slots 1 to kSlots − 1 under one mutex; Acquire returns 0 when full, which Release
 * ignores. Each slot stores fd + 1, so descriptor 0 differs from free.
 */
#include "plugins/fastcgi/descriptor_table.h"

namespace korva::fcgi {

int DescriptorTable::Acquire(int fd) {
    std::lock_guard lock(mu_);
    for (int i = 1; i < kSlots; ++i) {
        if (fds_[i] == 0) {
            fds_[i] = fd + 1;  // a stored 0 means free, and descriptor 0 is valid
            return i;
        }
    }
    return 0;
}

void DescriptorTable::Release(int slot) {
    if (slot <= 0 || slot >= kSlots) return;
    std::lock_guard lock(mu_);
    fds_[slot] = 0;
}

int DescriptorTable::InUse() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (int i = 1; i < kSlots; ++i) n += fds_[i] != 0;
    return n;
}

}  // namespace korva::fcgi
