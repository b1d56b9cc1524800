// Feeds arbitrary bytes to the readers of compiled modules: the unit,
// variable and procedure sections of the symbol store, and module texts of
// the procedural language. Nothing may read outside the data, every count
// and length must be checked, a failed read must leave a store that still
// works, and an outline that was read must compose into a text that reads
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/easypars.h"
#include "brenmox/foundation/bmxsort.h"
#include "brenmox/foundation/bmxstack.h"
#include "brenmox/foundation/mrvutils.h"

namespace {

using namespace brenmox;
using namespace brenmox::bmxvars;

void ReadSections(const uint8_t* data, size_t size) {
  TBmxStack stack;
  TBmxSorter sorter(stack);
  bmxvars::TBmxVariables vars(stack, sorter);
  TBmxRamFile file;
  file.Data.assign(data, data + size);
  file.Size = int32_t(size);
  file.Open = true;
  vars.MarkJobs();
  vars.MarkVars();
  const int16_t units = vars.VarReadUnits(file);
  const int16_t variables = vars.VarReadVariables(file);
  const int16_t procedures = vars.VarReadProcedures(file);
  if (units < 0 || units > 3 || variables < 0 || variables > 3 || procedures < 0 || procedures > 3) std::abort();
  if (vars.GetMaxVarNo() > MaxUserVariables || vars.GetProcedureCount() > MaxProcedures ||
      vars.GetUnitCount() > MaxUnits)
    std::abort();

  // Use what was read: every variable by number, every procedure's
  // descriptions as a call would, then write everything back.
  for (uint16_t n = 1; n <= vars.GetMaxVarNo(); ++n) {
    TBmxVariant value;
    int16_t side = 0;
    vars.GetVarAsVariant(n, 3, value, side);
    int16_t type = 0;
    vars.VarName(n, type);
  }
  vars.AddAccessibleUnit(1);
  for (uint16_t p = 1; p <= vars.GetProcedureCount() && p <= 20; ++p) {
    TBmxEasyProc* proc = vars.GetProcedure(p);
    const uint16_t mark = vars.BeginParamList(proc->Unit);
    vars.InitVars(proc->Descriptions, true);
    const uint16_t frame = vars.BeginProcCall();
    vars.GetProcParams(p);
    vars.EndProcCall(0, mark, frame);
    bmxvars::TBmxVariables::ExitVars(proc->Descriptions);
  }
  vars.FindVariable("x");
  vars.JobNr("M.p");
  TBmxRamFile out;
  out.Data.assign(size_t(size) * 2 + 64, 0);
  out.Size = int32_t(out.Data.size());
  out.Open = true;
  vars.VarWriteUnits(out);
  vars.VarWriteVariables(out);
  vars.VarWriteProcedures(out);
  if (vars.NewVariable("after", false, bvkInteger) <= 0 && vars.GetMaxVarNo() < MaxUserVariables) std::abort();
  vars.ReleaseVars();
  vars.ReleaseJobs();
  if (!stack.IsEmpty()) std::abort();
}

void ReadModuleText(const uint8_t* data, size_t size) {
  using namespace brenmox::easypars;
  TMrvMemoryStream in(std::vector<uint8_t>(data, data + size));
  TEasyParser parser;
  parser.Strict = size % 2 == 0;
  parser.SetInput(&in);
  std::unique_ptr<TEasyModule> module;
  try {
    module = parser.ParseModule();
  } catch (const EParser&) {
    return;
  }
  TMrvMemoryStream composed;
  parser.ComposeModule(composed, *module);
  composed.SetPosition(0);
  TEasyParser again;
  again.Strict = parser.Strict;
  again.SetInput(&composed);
  // What was read must compose into a text that reads back.
  std::unique_ptr<TEasyModule> second = again.ParseModule();
  if (second->GetCountCommands() != module->GetCountCommands()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    ReadSections(data + 1, size - 1);
  else
    ReadModuleText(data + 1, size - 1);
  return 0;
}
