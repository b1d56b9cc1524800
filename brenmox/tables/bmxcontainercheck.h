#pragma once
// The check of the tables a single-file container holds. The container's
// own check (TMrvCompoundFileIntf::PerformCheck) knows chains and sizes, not
// what the files mean; registered here, it also opens each table it holds,
// read-only and by itself, and checks its indexes against its records and
// its memo and blob files as TBmxTable::Check does. Each finding is one
// defect of the container, reported with the path of the table's data file.

#include <string>

#include "brenmox/foundation/mrvcompoundfile.h"

namespace brenmox {

class TMrvFileSystem;

// Checks the table whose data file is `file` in `container`, a face that
// may only be read; every finding goes to `report` under `path`. A file that
// is not a table's data file is passed over, and so is an encrypted table,
// which cannot be read without its key.
void CheckContainerTable(TMrvFileSystem& container, const std::string& file, const std::string& path,
                         const TMrvCompoundFileDefectEvent& report);

// Makes the check of every container of the process check its tables as
// above. Once is enough; every local session does it when it is made.
void RegisterContainerTableCheck();

}  // namespace brenmox
