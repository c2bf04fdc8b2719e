#pragma once
// The former name of ScopedSetting, kept for the tests that still use it.

#include "support/ScopedSetting.h"

namespace syncora::test {

using ScopedVariable = ScopedSetting;

}  // namespace syncora::test
