#pragma once
// Connections kept between the steps and calls of one piece of work (an IP change), so that a far
// server is logged in to once rather than once per step.
//
// A connection is kept under its server record as a whole (addresses, port, user, passwords, jump
// host and its record) and the known-hosts lines of its hosts once it was let in: a record that
// differs in anything, or another key recorded for its host since, makes a new connection. A kept connection
// is handed out for as long as it is not idle longer than the kept idle time (Limits::keptIdle; zero: none is
// kept, every borrow connects anew and closing the borrowed executor closes the connection, as without
// keeping); one whose command lost the connection is never handed out again. Several borrowers may share one
// connection at once (each command runs on a session of its own). Idle connections are closed by a thread of
// their own once their time is up, and all of them by closeKept() (at the program's end). The console trace
// says when a connection is reused.
#include <memory>

#include "core/error.hpp"
#include "models/server.hpp"
#include "ssh/executor.hpp"

namespace vorn::ssh {

// An executor for `server`: a kept connection when there is one, else a new one (NewExecutor) that is
// kept after its borrower closes it. Closing the borrowed executor gives the connection back.
Result<std::unique_ptr<Executor>> BorrowExecutor(const ServerConfig& server);

// Closes every kept connection (those still borrowed once their borrowers give them back).
void closeKept();

// How many connections are kept now (borrowed or idle).
size_t keptCount();

}  // namespace vorn::ssh
