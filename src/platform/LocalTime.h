#pragma once
// The local calendar time, safe to ask from any thread.

#include <ctime>

namespace syncora {

std::tm LocalTime(std::time_t t);

}  // namespace syncora
