// The rig of one run: the boards' testbed, read by --readers threads, and the
// ports handed out, so that every turn plugs ports of its own.
#pragma once

#include "devsim/devsim.h"
#include "download_options.h"

class Rig {
public:
    explicit Rig(const DownloadOptions& options);

    devsim::Testbed& bed() { return bed_; }
    const DownloadOptions& options() const { return options_; }

    // The first of `count` ports no turn has used yet.
    int take_ports(int count);

private:
    const DownloadOptions& options_;
    devsim::Testbed bed_;
    int next_port_ = 0;
};
