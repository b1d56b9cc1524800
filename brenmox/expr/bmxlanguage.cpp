/*
 * Connects the expression language to the session services. RegisterBmxLanguage fills a factory
 * with creators for coder, solver and single variable, and with OpenLanguage and CloseLanguage as
 * the two database steps; the constant at the end runs it during static initialization.
 * OpenLanguage gives the services their coder and solver, then lets the symbol store evaluate
 * definitions through that solver. The store holds the solver only as a plain pointer, so
 * CloseLanguage has to detach it before the services are closed.
 */
#include "brenmox/expr/bmxlanguage.h"

#include <mutex>

#include "brenmox/expr/bmxcorecoder.h"
#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxobjects.h"
#include "brenmox/expr/bmxtplcalc.h"
#include "brenmox/expr/bmxvars.h"

namespace brenmox::bmxcoresolver {

void OpenLanguage(TBmxServices& services) {
  const int16_t session = services.GetSessionNumber();
  services.SetCoder(std::make_unique<TBmxCoreCoder>(session));
  services.SetSolver(std::make_unique<TBmxCoreSolver>(session));
  auto* solver = static_cast<TBmxCoreSolver*>(services.GetSolver());
  auto* store = dynamic_cast<bmxvars::TBmxVariables*>(services.GetVariables());
  // Without a symbol store of this type the session still keeps its coder and solver, but gets no
  // evaluation callback and no "Error" variable.
  if (!store) return;
  store->SetEvaluation(
      [](void* context, std::string_view code, uint8_t mode, TBmxVariant& value, int16_t& side) {
        return static_cast<TBmxCoreSolver*>(context)->CalcDef(code, mode, value, side);
      },
      solver);
  store->ResetSysVars();
  // Registration already ran in RegisterBmxLanguage; this call is made for the class id it
  // returns.
  const int16_t exception = RegisterExceptionClass();
  auto error = std::make_unique<bmxvars::TBmxSingleVariable>("Error", bmxvars::vfConstant, 0, exception);
  BmxVariantSetObjectValue(error->Value(), exception, uint32_t(solver->CreateObject(exception)));
  store->AddSysVariable(std::move(error));
}

void CloseLanguage(TBmxServices& services) {
  if (auto* store = dynamic_cast<bmxvars::TBmxVariables*>(services.GetVariables())) {
    store->Reset();
    store->DelSysVars();
    // Must come before CloseServices: the callback's context is the raw solver pointer set in
    // OpenLanguage.
    store->SetEvaluation(nullptr, nullptr);
  }
  services.CloseServices();
}

void RegisterBmxLanguage() {
  static std::once_flag once;
  std::call_once(once, [] {
    bmxvars::RegisterBmxVariablesFactory();
    RegisterExceptionClass();
    RegisterBmxTplFactories();
    RegisterBmxRecordWords();
    RegisterBmxScanWords();
    // Starts from the factory as installed, so members not assigned below keep their values.
    TBmxLanguageFactory factory = GetBmxLanguageFactory();
    factory.CreateCoder = [](int16_t session) -> std::unique_ptr<brenmox::TBmxCoreCoder> {
      return std::make_unique<TBmxCoreCoder>(session);
    };
    factory.CreateSolver = [](int16_t session) -> std::unique_ptr<brenmox::TBmxCoreSolver> {
      return std::make_unique<TBmxCoreSolver>(session);
    };
    // The kind is ignored and the flags are cut to their low 8 bits.
    factory.CreateSingleVariable = [](std::string_view name, int16_t /*kind*/, uint32_t flags,
                                      int16_t type) -> std::unique_ptr<brenmox::TBmxSingleVariable> {
      return std::make_unique<bmxvars::TBmxSingleVariable>(std::string(name), uint8_t(flags), 0, type);
    };
    factory.OpenDatabase = &OpenLanguage;
    factory.CloseDatabase = &CloseLanguage;
    SetBmxLanguageFactory(std::move(factory));
  });
}

namespace {
// The runtime package registers the language when it is loaded.
const bool kRegistered = (RegisterBmxLanguage(), true);
}  // namespace

}  // namespace brenmox::bmxcoresolver
