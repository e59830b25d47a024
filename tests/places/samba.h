// SPDX-License-Identifier: GPL-2.0-or-later
// A network share: SMB from Samba here, to the guest's kernel client
// (cifs), in dialect `dialect` with cache mode `cache`; encrypted
// (`seal`, SMB 3 only) where `sealed`.
#pragma once

#include "places/served_share.h"

namespace places {

class SambaShare : public ServedShare {
public:
    SambaShare(std::string dialect, std::string cache, ServerDisk disk = {}, bool sealed = false);
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;

private:
    std::string dialect_;
    std::string cache_;
    bool sealed_;
};

} // namespace places
