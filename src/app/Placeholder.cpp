namespace syncora::app {}
