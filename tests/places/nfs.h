// SPDX-License-Identifier: GPL-2.0-or-later
// A network share: NFS from nfs-ganesha here (its VFS back end), to the
// guest's kernel client, version `version` ("3", "4.0", "4.1", "4.2"): v3
// without the lock protocol, at fixed ports.
#pragma once

#include "places/served_share.h"

namespace places {

class GaneshaExport : public ServedShare {
public:
    GaneshaExport(std::string version, ServerDisk disk = {});
    Needs needs() const override;
    void prepare(const std::string &name, int seconds, BootPlan &plan) const override;

private:
    std::string version_;
};

} // namespace places
