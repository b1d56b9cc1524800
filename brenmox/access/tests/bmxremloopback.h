#pragma once
// The loop-back server of the remote protocol, for tests: it decodes each
// request by the shared command table, calls the interface function of the
// same name on this process's own (local) engine and encodes its answer.
// Command 1 starts a local session; the database name arrives with 1001.

#include <cstdint>
#include <string>
#include <vector>

namespace brenmox::testing {

// The reply to one request (header included); an empty reply for a request
// the table does not know or that is cut short.
std::vector<uint8_t> AnswerLoopbackRequest(const uint8_t* request, std::size_t size);

// Serves clients of the server name, one after another, until none comes
// for idleMs; `ready` runs once the socket listens. Returns 0, or 1 when
// the socket could not be opened.
int RunLoopbackServer(const std::string& server, int idleMs, void (*ready)(void*), void* context);

}  // namespace brenmox::testing
