/* Creates a database in a new directory, a table in it, and lists the
 * database's tables. Usage: brenmox-example [directory]. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brenmox/brenmox.h>

/* Walks through the smallest useful run: session, database, table, list of tables, and an exit
   status of 0 only if the new table's name is in that list. A negative result from an engine call
   means failure, and fail turns it into a message and exit status 1. The steps depend on each
   other in this order, since tables need an open database and a database needs a session. */
static const TBmxWideChar kEmpty[1] = {0};

/* Prints the message for the code and, if there is a session, the engine's own last error as well.
   Session 0 means that none exists yet. */
static int fail(int16_t session, const char* what, int code) {
  char message[256];
  int16_t error = 0;
  BmxGetErrorMsg((int16_t)code, message, (int16_t)(sizeof message - 1));
  fprintf(stderr, "%s: %d %s\n", what, code, message);
  if (session > 0 && BmxSessGetLastError(session, &error, message, (int16_t)(sizeof message - 1)) == 0 && error != 0)
    fprintf(stderr, "  engine error %d: %s\n", error, message);
  return 1;
}

int main(int argc, char** argv) {
  char location[1024];
  char names[1024];
  TBmxTableInfo info;
  TBmxFieldSpec fields[2];
  int16_t session, result;
  int32_t length;

  snprintf(location, sizeof location, "%s/example-db", argc > 1 ? argv[1] : ".");
  printf("Brenmox engine %d, table level %d\n", BmxGetVersion(), BmxGetCurrentTableLevel());

  session = BmxCreateSession("");
  if (session < 0) return fail(0, "create session", session);
  result = BmxSessCreateDatabase(session, dbtDbDirectory, location, tmlUnmanaged, temNone, kEmpty);
  if (result < 0) return fail(session, "create database", result);
  result = BmxSessOpenDb(session, location, NULL, kEmpty, 0, 0);
  if (result < 0) return fail(session, "open database", result);

  /* Both records are cleared because the engine receives them whole, including members not set
     below. */
  memset(&info, 0, sizeof info);
  strcpy(info.TableName, "Customers");
  info.TableLevel = 5;
  info.EncryptionMethod = temNone;
  memset(fields, 0, sizeof fields);
  strcpy(fields[0].Name, "Name");
  fields[0].DataType = bctString;
  fields[0].Size = 40;
  strcpy(fields[1].Name, "Id");
  fields[1].DataType = bctAutoInc;
  fields[1].Size = 1;
  result = BmxSessCreateTable(session, &info, kEmpty, 2, fields, 0, NULL, 0, NULL, 0, NULL);
  if (result < 0) return fail(session, "create table", result);

  length = BmxSessGetTableNames(session, names, (int32_t)(sizeof names - 1));
  if (length < 0) return fail(session, "table names", length);
  printf("tables in %s: %s\n", location, names);

  BmxSessCloseDb(session);
  BmxSessDelete(session);
  return strstr(names, "Customers") ? 0 : 1;
}
