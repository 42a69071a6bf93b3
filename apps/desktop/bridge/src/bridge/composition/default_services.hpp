// The composition root's start-up check: the program's features serve every request of the controller's jobs,
// each request type exactly one (request_table.hpp). The program refuses to start otherwise, rather than fail
// the first time a user sends the request no feature serves.
//
// Threading: a plain function over the features' request lists; any thread.
#pragma once

#include "support/result.hpp"

namespace nuvel::desktop::composition {

Result<void> check_request_table();

}  // namespace nuvel::desktop::composition
