/* A host written in C against the installed engine interface that runs
 * BrenmoxPL jobs: a report printed through its own print callbacks, the
 * same report written as an HTML file, and a CGI program whose request and
 * response go through the host's CGI callbacks. Usage: capi_jobs <scratch
 * directory>; the HTML report is left there as report.html. Exit status 0
 * when every check held. */
#include <stdio.h>
#include <string.h>

#include <brenmox/brenmox.h>

static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

static void show_last_error(int16_t session) {
  int16_t code = 0;
  char text[256];
  BmxSessGetLastError(session, &code, text, (int16_t)(sizeof text - 1));
  fprintf(stderr, "  last error %d: %s\n", code, text);
}

/* --- The print host: what the report printed, in order. --------------- */

static char printed[1024];
static int begin_printing = 0, end_printing = 0, pages = 0; /* pages: begun by report bands */

static int16_t on_begin_printing(void) {
  ++begin_printing;
  return 0;
}
static void on_end_printing(void) { ++end_printing; }
static int16_t on_begin_page(void) {
  ++pages;
  return 0;
}
static int16_t on_end_page(int16_t last) {
  (void)last;
  return 0;
}
static void on_page_size(int32_t* width, int32_t* height) {
  *width = 2100;
  *height = 2970;
}
static void on_resolution(int32_t* x, int32_t* y) {
  *x = 254;
  *y = 254;
}
static void on_text_size(const TBmxWideChar* text, int32_t length, int32_t* width, int32_t* height) {
  (void)text;
  *width = 10 * length;
  *height = 20;
}
static void on_print(int32_t x, int32_t y, const TBmxWideChar* text) {
  size_t at = strlen(printed);
  (void)x;
  (void)y;
  for (; *text != 0 && at + 2 < sizeof printed; ++text) printed[at++] = (char)*text;
  printed[at] = '\0';
}

/* --- The CGI host: a request of one parameter, the response collected. -- */

static char response[1024];

static int16_t cgi_variable(const char* name, char* value, int32_t maxLength) {
  const char* answer = NULL;
  if (strcmp(name, "QUERY_STRING") == 0) answer = "who=Anna%20%26%20Bert";
  if (strcmp(name, "REQUEST_METHOD") == 0) answer = "GET";
  if (answer == NULL || (int32_t)strlen(answer) > maxLength) return 1;
  strcpy(value, answer);
  return 0;
}
static int16_t cgi_write(const char* text) {
  if (strlen(response) + strlen(text) + 1 > sizeof response) return 1;
  strcat(response, text);
  return 0;
}
static int16_t cgi_read(char* buffer, int16_t maxLength) {
  (void)buffer;
  (void)maxLength;
  return 0;
}

int main(int argc, char** argv) {
  char path[1024];
  TBmxTableInfo info;
  TBmxFieldSpec name;
  const TBmxWideChar tableName[] = {'P', 'e', 'o', 'p', 'l', 'e', 0};
  const TBmxWideChar empty[] = {0};
  const char* rows[] = {"Anna", "Bert", "Cleo"};
  int16_t session, relation, table;
  size_t i;
  FILE* html;
  char text[2048];
  size_t length;

  if (argc < 2) return 2;
  session = BmxCreateSession("");
  CHECK(session > 0);
  snprintf(path, sizeof path, "%s/db", argv[1]);
  CHECK(BmxSessCreateDatabase(session, dbtDbDirectory, path, tmlUnmanaged, temNone, empty) == 0);
  CHECK(BmxSessOpenDb(session, path, NULL, empty, 0, 0) == 0);
  memset(&info, 0, sizeof info);
  strcpy(info.TableName, "People");
  info.TableLevel = 5;
  info.EncryptionMethod = temNone;
  memset(&name, 0, sizeof name);
  strcpy(name.Name, "Name");
  name.DataType = bctString;
  name.Size = 20;
  CHECK(BmxSessCreateTable(session, &info, empty, 1, &name, 0, NULL, 0, NULL, 0, NULL) == 0);
  relation = BmxSessOpenTable(session, tableName, empty, (int16_t)0xF8FF, 0, 0);
  table = BmxTableCreate(relation, "People");
  CHECK(table > 0);
  for (i = 0; i < 3; ++i) {
    CHECK(BmxTableAppend(table) == 0);
    CHECK(BmxTableSetStr(table, "Name", rows[i]) == 0);
    CHECK(BmxTableAppendConfirm(table) == 0);
  }
  CHECK(BmxTableFirst(table) > 0);

  /* A CGI program: the request's parameter, written back escaped. */
  BmxSetCGIProcs(cgi_variable, cgi_write, cgi_read);
  if (BmxSessCompileProgram2(session, 0, "do CgiWriteHtm('Hello ' + CgiGetParam('who'))\n", "", "", 0) != 0)
    show_last_error(session), ++failures;
  if (BmxExecuteJob(table, "Application_Module", "", BMX_OUTPUT_NONE, 0, 0) != 0) show_last_error(session), ++failures;
  CHECK(strstr(response, "Hello Anna &amp; Bert") != NULL);

  /* The same report as an HTML file, with markup in its data. */
  if (BmxSessCompileProgram2(session, 0, "primtableis People\nsub\ndo Print(People.Name)\nendsub\n", "", "", 0) != 0)
    show_last_error(session), ++failures;
  CHECK(BmxTableFirst(table) > 0);
  CHECK(BmxTableEdit(table) == 0);
  CHECK(BmxTableSetStr(table, "Name", "<b>Anna</b> & Co") == 0);
  CHECK(BmxTableEditConfirm(table) == 0);
  snprintf(path, sizeof path, "%s/report.html", argv[1]);
  if (BmxExecuteJob(table, "Application_Module", path, BMX_OUTPUT_HTML, 0, 0) != 0) show_last_error(session), ++failures;
  html = fopen(path, "rb");
  CHECK(html != NULL);
  if (html != NULL) {
    length = fread(text, 1, sizeof text - 1, html);
    text[length] = '\0';
    fclose(html);
    CHECK(strstr(text, "&lt;b&gt;Anna&lt;/b&gt; &amp; Co") != NULL);
    CHECK(strstr(text, "<b>Anna") == NULL);
    if (failures) fprintf(stderr, "  html [%s]\n", text);
  }

  /* The report, printed through the host. */
  BmxSetPrintCtlProcs(on_begin_printing, on_begin_page, on_end_page, on_end_printing);
  BmxSetPrintProcs(on_resolution, on_page_size, on_print, NULL, on_text_size, NULL, NULL, NULL);
  BmxSetFontProcs(NULL, NULL, NULL);
  CHECK(BmxTableFirst(table) > 0);
  if (BmxExecuteJob(table, "Application_Module", "", BMX_OUTPUT_PRINTER, 0, 0) != 0) show_last_error(session), ++failures;
  CHECK(begin_printing == 1 && end_printing == 1);
  CHECK(strstr(printed, "<b>Anna</b> & CoBertCleo") != NULL);

  if (failures) fprintf(stderr, "  printed [%s]\n  response [%s]\n", printed, response);

  CHECK(BmxSessDoneCompiler(session) == 0);
  CHECK(BmxSessDelete(session) == 0);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
