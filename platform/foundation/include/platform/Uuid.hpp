// Random (version 4) UUIDs in their standard text form, upper-case
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), as request ids and unique names.
//
// Threads: any.
#pragma once

#include <string>

namespace platform {

std::string randomUuidString();

}  // namespace platform
