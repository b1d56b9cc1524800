#pragma once
// The job interface of the procedural language: the exported functions of
// brenmox.h that compile, load and run programs, macros, expressions and
// conditions, drive the debugger, list procedures and variables, and keep
// the host's callbacks - and the implementation of the data-access
// components' job interface (bmxjobintf.h) on top of them.
//
// One compiler per local session, made on first use and freed by
// BmxSessDoneCompiler (or at the end of the process). The list of
// compilers, the module slots and the callback pointers are process-wide
// and take no lock: a host uses one session from one thread at a time. The
// debugger's pending command, its state, and the break request are the
// exceptions: hosts set them from any thread while a job runs.
//
// The language of a session is a user of it (IBmxSessionUser) and is told
// when the session goes; expressions and conditions on a session it knows
// therefore find it without the session list, and a session that went, or
// whose database was closed, still answers -105.

#include <cstdint>

namespace brenmox {

class TBmxCompiler;
class TBmxDebugger;

namespace bmxjobs {

// Installs the language's job interface for the data-access components
// (done once when the language's unit is loaded; calling it again does no
// harm).
void RegisterBmxJobs();

// The compiler of a local session (made on first use), nullptr for a
// handle that is no local session.
TBmxCompiler* SessionCompiler(int16_t session);
TBmxDebugger* SessionDebugger(int16_t session);

}  // namespace bmxjobs
}  // namespace brenmox
