// How the media-routing manager reports to the dialer core.
#pragma once

#include "mediarouting/MREventRecord.h"

class MRListener {
public:
    virtual ~MRListener() = default;
    // One event, called on the manager thread with its lock held. The record
    // is valid only during the call: copy what is needed and return.
    virtual int OnMediaRoutingEvent(const MREventRecord& record) = 0;
};
