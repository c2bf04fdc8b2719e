#pragma once
// Errors of the update installation.

#include <stdexcept>

namespace syncora::update {

// A step of the installation failed. The installation ends quietly at that
// point and the old version keeps running.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The release failed one of the checks that guard what may be installed (its
// signature, its version, the download's or the unpacking's bounds). It ends
// the installation like any failed step, and the installation logs one line
// with the text, which names the check.
class ReleaseRefused : public UpdateError {
 public:
  using UpdateError::UpdateError;
};

}  // namespace syncora::update
