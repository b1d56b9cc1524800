#pragma once
// The start of the expression language: registers, once per process, the
// language's factories with the session services (symbol store, single
// variables, coder and solver, and what a session does with them when its
// database opens and closes) and the script class "Exception". The runtime
// package registers when it is loaded; programs and tests linked with the
// static libraries call RegisterBmxLanguage themselves.

#include <cstdint>

#include "brenmox/foundation/bmxservices.h"

namespace brenmox::bmxcoresolver {

void RegisterBmxLanguage();

// What OpenDatabase and CloseDatabase of the factory do, for a session
// whose services are given: coder and solver made (with the solver as the
// symbol store's evaluation of definitions), system variables reset and
// "Error" added holding a new "Exception" object; and back.
void OpenLanguage(TBmxServices& services);
void CloseLanguage(TBmxServices& services);

}  // namespace brenmox::bmxcoresolver
