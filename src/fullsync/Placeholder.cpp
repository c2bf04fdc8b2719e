namespace syncora::fullsync {}
