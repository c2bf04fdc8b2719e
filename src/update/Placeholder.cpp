namespace syncora::update {}
