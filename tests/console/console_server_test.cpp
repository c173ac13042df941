// Process tests of every server command against the in-memory KIV Server:
// exact outputs and statuses, tables, XML parameter files, trailing options,
// refused logins, session reuse, HTTPS, text from the server that would
// steer the terminal, and stop signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "console_docs.h"
#include "console_install.h"
#include "kivserver_double.h"
#include "process.h"
#include "pty_process.h"
#include "served.h"

namespace consoletest {
namespace {

const std::string kPrompt = "KIVServerConsole> ";
const std::string kSeparator = std::string(79, '-') + "\n";

std::string pad(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// One table row of cells that fit: padded cells divided by "|".
std::string row(std::initializer_list<std::pair<std::string, size_t>> cells) {
  std::string line;
  bool first = true;
  for (const auto& [text, width] : cells) {
    if (!first) line += "|";
    line += pad(text, width);
    first = false;
  }
  return line + "\n";
}

// The result block of a finished job.
std::string result(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string out = "********************** Result **********************\n";
  for (const auto& [name, value] : entries) out += name + "=" + value + "\n";
  return out + "\n";
}

const std::string kRepositoryHeader = row({{"REPOSITORY", 29}, {"DESCRIPTION", 49}}) + kSeparator;
const std::string kServiceHeader =
    row({{"SERVICE", 19}, {"DISPLAY NAME", 19}, {"URL PATTERN", 19}, {"DESCRIPTION", 19}}) +
    kSeparator;
const std::string kWorkspaceHeader =
    row({{"REPOSITORY", 19}, {"WORKSPACE", 19}, {"TITLE", 19}, {"DESCRIPTION", 19}}) + kSeparator;
const std::string kByServiceHeader =
    row({{"SERVICE", 19}, {"WORKSPACE", 29}, {"URL PATTERN", 29}}) + kSeparator;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.addUser("admin", "s3cret");
    server.install(served.server());
    served.Start();
    writeConfig(served.url(), "admin", "s3cret");
  }
  // A request waiting for a job that never ends must not hold up the stop
  // of the server.
  void TearDown() override { server.abortAllJobs(); }
  void writeConfig(const std::string& host, const std::string& user, const std::string& pw) {
    install.writeConfig("kivServerHost = " + host + "\nusername = " + user + "\npassword = " + pw +
                        "\n");
  }
  testsupport::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                             const std::vector<std::string>& env = {}) {
    return install.run(args, input, env);
  }
  int logins() { return server.stats()["logins"]; }

  kivdouble::KIVServerDouble server;
  testdoubles::ServedHttp served;
  ConsoleInstall install;
};

class SampleServerTest : public ServerTest {
 protected:
  void SetUp() override {
    server.loadSample();
    ServerTest::SetUp();
  }
};

// ---- listings ----------------------------------------------------------------

TEST_F(ServerTest, EmptyListsPrintTheHeaderOnly) {
  struct Case {
    const char* command;
    std::string out;
  };
  const Case cases[] = {{"LISTALL_REPOSITORIES", kRepositoryHeader},
                        {"LISTALL_SERVICES", kServiceHeader},
                        {"listall_workspaces", kWorkspaceHeader},
                        {"LISTWORKSPACES_BY_SERVICE", kByServiceHeader}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run({c.command});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(SampleServerTest, ListingsOfTheSampleServer) {
  auto r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, kRepositoryHeader + row({{"Finance", 29}, {"Monthly statements", 49}}) +
                       kSeparator +
                       row({{"Samples", 29}, {"Sample workspaces shipped with the server", 49}}) +
                       kSeparator);
  r = run({"LISTALL_SERVICES"});
  EXPECT_EQ(r.out, kServiceHeader +
                       row({{"archive", 19},
                            {"Archiver", 19},
                            {"/archive/*", 19},
                            {"Stores results in t", 19}}) +
                       row({{"", 19}, {"", 19}, {"", 19}, {"he archive", 19}}) + kSeparator +
                       row({{"pdfrender", 19},
                            {"PDF Renderer", 19},
                            {"/render/pdf/*", 19},
                            {"Renders documents t", 19}}) +
                       row({{"", 19}, {"", 19}, {"", 19}, {"o PDF", 19}}) + kSeparator);
  r = run({"LISTALL_WORKSPACES"});
  EXPECT_EQ(
      r.out,
      kWorkspaceHeader +
          row({{"Finance", 19},
               {"statements.kvw", 19},
               {"Statements", 19},
               {"Builds the monthly ", 19}}) +
          row({{"", 19}, {"", 19}, {"", 19}, {"statements", 19}}) + kSeparator +
          row({{"Samples", 19}, {"austin.kvw", 19}, {"Austin", 19}, {"City of Austin samp", 19}}) +
          row({{"", 19}, {"", 19}, {"", 19}, {"le", 19}}) + kSeparator +
          row({{"Samples", 19}, {"reader.kvw", 19}, {"Reader", 19}, {"Reads input files", 19}}) +
          kSeparator);
  // Grouped by workspace; a workspace without services gives no row.
  r = run({"LISTWORKSPACES_BY_SERVICE"});
  EXPECT_EQ(
      r.out,
      kByServiceHeader +
          row({{"archive", 19}, {"Finance/statements.kvw", 29}, {"/archive/*", 29}}) + kSeparator +
          row({{"archive", 19}, {"Samples/austin.kvw", 29}, {"/archive/*", 29}}) + kSeparator +
          row({{"pdfrender", 19}, {"Samples/austin.kvw", 29}, {"/render/pdf/*", 29}}) + kSeparator);
  r = run({"LISTWORKSPACES_BY_SERVICE", "pdfrender"});
  EXPECT_EQ(r.out, kByServiceHeader +
                       row({{"pdfrender", 19}, {"Samples/austin.kvw", 29}, {"/render/pdf/*", 29}}) +
                       kSeparator);
  r = run({"LISTWORKSPACES_BY_SERVICE", "PDFRENDER"});  // exact names
  EXPECT_EQ(r.out, kByServiceHeader);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(ServerTest, CellsWrapAtExactlyTheirWidth) {
  std::string seedError;
  ASSERT_TRUE(server.loadSeed(nlohmann::json::parse(R"({
    "repositories": [{"name": "R"}],
    "services": [{"name": "s19................x", "urlPattern": "/p"}],
    "workspaces": [{"repository": "R", "name": "w.kvw",
                    "services": ["s19................x", "lost"]}]
  })"),
                              seedError))
      << seedError;
  std::string exact29(29, 'a');
  std::string long50 = std::string(49, 'b') + "c";
  auto r = run({"ADD_REPOSITORY", exact29, long50});
  EXPECT_EQ(r.out, "");
  r = run({"ADD_REPOSITORY", "line\nbreak", std::string(49, 'd')});
  r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, kRepositoryHeader + row({{"R", 29}, {"", 49}}) + kSeparator +
                       row({{exact29, 29}, {std::string(49, 'b'), 49}}) +
                       row({{"", 29}, {"c", 49}}) + kSeparator +
                       // A line end inside a text is written as it is.
                       pad("line\nbreak", 29) + "|" + std::string(49, 'd') + "\n" + kSeparator);
  // The service name is 20 characters: it wraps in the 19-wide column; a
  // service that the service list lacks has an empty URL pattern.
  r = run({"LISTWORKSPACES_BY_SERVICE"});
  EXPECT_EQ(r.out, kByServiceHeader + row({{"lost", 19}, {"R/w.kvw", 29}, {"", 29}}) + kSeparator +
                       row({{"s19................", 19}, {"R/w.kvw", 29}, {"/p", 29}}) +
                       row({{"x", 19}, {"", 29}, {"", 29}}) + kSeparator);
}

TEST_F(ServerTest, FailedListingPrintsTheServersText) {
  testdoubles::ServedHttp broken;
  broken.server().Post("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"token":"t"})", "application/json");
  });
  broken.server().Get("/api/v1/build", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"build":"1","buildNumber":1})", "application/json");
  });
  broken.server().Get("/api/v1/services", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"maintenance until noon"})", "application/json");
  });
  broken.server().Get("/api/v1/workspaces", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{", "application/json");
  });
  broken.Start();
  writeConfig(broken.url(), "u", "p");
  auto r = run({"LISTWORKSPACES_BY_SERVICE"});
  EXPECT_EQ(r.out, "The KIV Server answered 503 (Service Unavailable): maintenance until noon\n");
  EXPECT_EQ(r.exit_code, 1);
  r = run({"LISTALL_WORKSPACES"});
  EXPECT_EQ(r.out, "The KIV Server's answer to the workspace list could not be read.\n");
  EXPECT_EQ(r.exit_code, 1);
}

// ---- text from the server on the terminal -----------------------------------------------

TEST_F(ServerTest, ServerTextReachesTheTerminalOnlyAsPrintableText) {
  // Escape sequences (colours, a window title, clearing the screen), carriage
  // returns, NUL and C1 controls in every kind of text that the console
  // prints from the server; each becomes one "?".
  testdoubles::ServedHttp evil;
  evil.server().Post("/api/v1/sessions", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Basic dTpw") {  // u:p
      res.status = 401;
      res.set_content("\x1b]0;owned\x07no\r\x1b[2K", "text/plain");
      return;
    }
    res.status = 201;
    res.set_content(R"({"token":"t"})", "application/json");
  });
  evil.server().Get("/api/v1/build", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"build":"1","buildNumber":1})", "application/json");
  });
  evil.server().Get("/api/v1/repositories", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"repositories":[{"name":"a\u001b[31mred\u001b[0m",
                       "description":"\u001b]0;title\u0007\r\u0000x\u009b2J caf\u00e9"}]})",
                    "application/json");
  });
  evil.server().Get("/api/v1/services", [](const httplib::Request&, httplib::Response& res) {
    res.status = 507;
    res.set_content(R"({"error":"quota \u009b31m exceeded"})", "application/json");
  });
  evil.server().Post("/api/v1/jobs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"jobId":1,"state":"succeeded","result":{"k\u001b[1m":"v\r\u0007","ok":"\u00e9"}})",
        "application/json");
  });
  evil.Start();

  writeConfig(evil.url(), "u", "p");
  auto r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, kRepositoryHeader +
                       row({{"a?[31mred?[0m", 29}, {"?]0;title???x?2J caf\xc3\xa9", 49}}) +
                       kSeparator);
  r = run({"RUN_WORKSPACE", "R/w.kvw"});
  EXPECT_EQ(r.out, "Running job on KIV Server for repository workspace \"R/w.kvw\".\n" +
                       result({{"k?[1m", "v??"}, {"ok", "\xc3\xa9"}}));
  // A status outside the common few still comes with its reason.
  r = run({"LISTALL_SERVICES"});
  EXPECT_EQ(r.out, "The KIV Server answered 507 (Insufficient Storage): quota ?31m exceeded\n");

  writeConfig(evil.url(), "u", "wrong");
  r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, "Unable to successfully establish connection to " + evil.url() +
                       "\nServer responded with:?]0;owned?no??[2K\n"
                       "Please ensure that the user name and password are correct.\n");
}

// ---- administration -------------------------------------------------------------

TEST_F(SampleServerTest, AdministrationCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"ADD_REPOSITORY", "Tests"}, "", 0},
      {{"ADD_REPOSITORY", "Tests", "again"},
       "The KIV Server answered 409 (Conflict): repository \"Tests\" already exists\n",
       1},
      {{"REMOVE_REPOSITORY", "Tests"}, "", 0},
      {{"REMOVE_REPOSITORY", "Tests"},
       "The KIV Server answered 404 (Not Found): repository \"Tests\" does not exist\n",
       1},
      {{"ADD_SERVICE", "ocr", "OCR", "/ocr/*"}, "", 0},
      {{"ADD_SERVICE", "ocr2", "OCR 2", "/ocr2/*", "Reads scans"}, "", 0},
      {{"UPDATE_SERVICE", "ocr", "OCR", "/ocr/v2/*"}, "", 0},
      {{"UPDATE_SERVICE", "nope", "N", "/n"},
       "The KIV Server answered 404 (Not Found): service \"nope\" does not exist\n",
       1},
      {{"REMOVE_SERVICE", "ocr2"}, "", 0},
      // The name goes out unchanged, capitals and all.
      {{"REMOVE_WORKSPACE", "Samples", "Austin.KVW"},
       "The KIV Server answered 404 (Not Found): \"Austin.KVW\" does not exist in repository "
       "\"Samples\"\n",
       1},
      {{"REMOVE_WORKSPACE", "Samples", "reader.kvw"}, "", 0},
      {{"REMOVE_CUSTOM_FORMAT", "Samples", "dates.kds"}, "", 0},
      {{"REMOVE_CUSTOM_TRANSFORMER", "Samples", "upper.kvx"}, "", 0},
      {{"REMOVE_CUSTOM_TRANSFORMER", "Nowhere", "upper.kvx"},
       "The KIV Server answered 404 (Not Found): repository \"Nowhere\" does not exist\n",
       1},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.status);
  }
  auto r = run({"LISTALL_SERVICES"});
  EXPECT_NE(r.out.find(row({{"ocr", 19}, {"OCR", 19}, {"/ocr/v2/*", 19}, {"", 19}})),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ocr2"), std::string::npos);
  r = run({"LISTALL_WORKSPACES"});
  EXPECT_EQ(r.out.find("reader.kvw"), std::string::npos);
}

TEST_F(SampleServerTest, QuotedDescriptionsFromBatchLines) {
  std::string path = install.writeFile("batch.txt",
                                       "ADD_REPOSITORY myRepository \\\n\"my description\"\n"
                                       "ADD_SERVICE s \"Display Name\" /s/* \"a b  c\"\n");
  auto r = run({"-f", path});
  EXPECT_EQ(r.out, "");
  r = run({"LISTALL_REPOSITORIES"});
  EXPECT_NE(r.out.find(row({{"myRepository", 29}, {"my description", 49}})), std::string::npos);
  r = run({"LISTALL_SERVICES"});
  EXPECT_NE(r.out.find(row({{"s", 19}, {"Display Name", 19}, {"/s/*", 19}, {"a b  c", 19}})),
            std::string::npos);
}

// ---- jobs --------------------------------------------------------------------------

TEST_F(SampleServerTest, SubmitThenFetchTheResult) {
  auto r = run(
      {"SUBMIT_JOB", "Samples/austin.kvw", "--A", "1", "--B", "2", "tm_priority", "3", "-d", "x"});
  EXPECT_EQ(r.out,
            "Job 17 has been submitted to KIV Server for repository workspace "
            "\"Samples/austin.kvw\".\n");
  EXPECT_EQ(r.exit_code, 0);
  // Options reach the server last pair first.
  r = run({"GET_JOB_STATUS", "17"});
  EXPECT_EQ(r.out, result({{"JobId", "17"},
                           {"KIVDirectives", "d=x"},
                           {"PublishedParameters", "B=2;A=1"},
                           {"Repository", "Samples"},
                           {"Status", "Succeeded"},
                           {"TMDirectives", "priority=3"},
                           {"Workspace", "austin.kvw"}}));
  EXPECT_EQ(r.exit_code, 0);
  // A trailing word that is no option: nothing after the workspace is sent.
  r = run({"SUBMIT_JOB", "Samples/austin.kvw", "--A", "1", "extra"});
  EXPECT_EQ(r.exit_code, 0);
  r = run({"GET_JOB_STATUS", "18"});
  EXPECT_NE(r.out.find("PublishedParameters=\n"), std::string::npos);
  r = run({"GET_JOB_STATUS", "99"});
  EXPECT_EQ(r.out, "The KIV Server answered 404 (Not Found): job 99 does not exist\n");
  EXPECT_EQ(r.exit_code, 1);
  // A negative number goes out with the same bits.
  r = run({"GET_JOB_STATUS", "-1"});
  EXPECT_EQ(r.out, "The KIV Server answered 404 (Not Found): job 4294967295 does not exist\n");
}

TEST_F(SampleServerTest, RunWorkspaceAndWorkspaceFileNames) {
  auto r = run({"RUN_WORKSPACE", "Samples/austin.kvw", "TM_priority", "2"});
  EXPECT_EQ(r.out, "Running job on KIV Server for repository workspace \"Samples/austin.kvw\".\n" +
                       result({{"JobId", "17"},
                               {"KIVDirectives", ""},
                               {"PublishedParameters", ""},
                               {"Repository", "Samples"},
                               {"Status", "Succeeded"},
                               {"TMDirectives", "priority=2"},
                               {"Workspace", "austin.kvw"}}));
  EXPECT_EQ(r.exit_code, 0);
  // A workspace file name alone runs it, and keeps its options.
  r = run({"Finance/statements.kvw", "--month", "12"});
  EXPECT_EQ(r.out.rfind("Running job on KIV Server for repository workspace "
                        "\"Finance/statements.kvw\".\n",
                        0),
            0u);
  EXPECT_NE(r.out.find("PublishedParameters=month=12\n"), std::string::npos);
  // Without exactly one "/" the names go out empty; the server refuses.
  for (const char* ws : {"austin.kvw", "/abs/path/austin.kvw"}) {
    SCOPED_TRACE(ws);
    r = run({"RUN_WORKSPACE", ws});
    EXPECT_EQ(r.out, std::string("Running job on KIV Server for repository workspace \"") + ws +
                         "\".\nThe KIV Server answered 400 (Bad Request): a job needs a "
                         "repository and a workspace name\n");
    EXPECT_EQ(r.exit_code, 1);
  }
  r = run({"SUBMIT_JOB", "Samples/missing.kvw"});
  EXPECT_EQ(r.out,
            "The KIV Server answered 404 (Not Found): workspace \"Samples/missing.kvw\" does not "
            "exist\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(SampleServerTest, AbortARunningJob) {
  server.setJobRuntime(std::chrono::minutes(5));
  auto r = run({"SUBMIT_JOB", "Samples/austin.kvw"});
  ASSERT_EQ(r.exit_code, 0);
  r = run({"GET_JOB_STATUS", "17"});
  EXPECT_EQ(r.out,
            "The KIV Server answered 409 (Conflict): job 17 has not finished yet "
            "(running)\n");
  EXPECT_EQ(r.exit_code, 1);
  r = run({"ABORT_JOB", "17"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
  r = run({"ABORT_JOB", "17"});
  EXPECT_EQ(r.out, "The KIV Server answered 404 (Not Found): job 17 does not exist\n");
  EXPECT_EQ(r.exit_code, 1);
}

// ---- XML parameter files -------------------------------------------------------------

TEST_F(SampleServerTest, XmlParameterFiles) {
  struct Case {
    const char* name;
    std::string xml;
    std::string published, kiv;
  };
  const Case cases[] = {
      {"element names ignore case, document order is kept",
       "<params><published_parameter name='--A'>1</published_parameter>"
       "<Published_Parameter name='B'>2</Published_Parameter>"
       "<kiv_directive name='-d'>x</kiv_directive></params>",
       "A=1;B=2", "d=x"},
      {"nested elements are ignored",
       "<r><group><PUBLISHED_PARAMETER name='n'>v</PUBLISHED_PARAMETER></group></r>", "", ""},
      {"hex values",
       "<r><PUBLISHED_PARAMETER name='h' encoding='HEX'>414243</PUBLISHED_PARAMETER>"
       "<PUBLISHED_PARAMETER name='l' encoding='hex'>414243</PUBLISHED_PARAMETER></r>",
       "h=ABC;l=414243", ""},
      {"blanks then line ends are trimmed",
       "<r><PUBLISHED_PARAMETER name='t'>  \nx \n</PUBLISHED_PARAMETER></r>", "t=x ", ""},
      {"CDATA and a leading comment read as empty",
       "<r><PUBLISHED_PARAMETER name='c'><![CDATA[data]]></PUBLISHED_PARAMETER>"
       "<PUBLISHED_PARAMETER name='m'><!-- c -->v</PUBLISHED_PARAMETER>"
       "<PUBLISHED_PARAMETER>no name</PUBLISHED_PARAMETER></r>",
       "c=;m=;=no name", ""},
      {"a root alone", "<root/>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = install.writeFile("params.xml", c.xml);
    auto r = run({"RUN_WORKSPACE", "Samples/austin.kvw", "--cmdline", "1", "-XML_PARAMETER_FILE",
                  path, "TM_p", "9"});
    EXPECT_NE(r.out.find("PublishedParameters=" + c.published + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KIVDirectives=" + c.kiv + "\n"), std::string::npos) << r.out;
    // TM directives still come from the line.
    EXPECT_NE(r.out.find("TMDirectives=p=9\n"), std::string::npos) << r.out;
  }
  // A file that cannot be read: the job goes without the line's parameters.
  auto r = run({"RUN_WORKSPACE", "Samples/austin.kvw", "--A", "1", "-XML_PARAMETER_FILE",
                install.dir() + "/missing.xml"});
  EXPECT_NE(r.out.find("PublishedParameters=\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 0);
  // A file that is not XML: the usage text, and nothing is sent.
  std::string bad = install.writeFile("bad.xml", "<r><unclosed></r>");
  int before = logins();
  r = run({"SUBMIT_JOB", "Samples/austin.kvw", "-XML_PARAMETER_FILE", bad});
  EXPECT_EQ(r.out, usageOutput("SUBMIT_JOB"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(logins(), before);
  // External entities are not fetched.
  std::string secret = install.writeFile("secret.txt", "top secret");
  std::string xxe = install.writeFile(
      "xxe.xml", "<!DOCTYPE r [<!ENTITY s SYSTEM 'file://" + secret +
                     "'>]><r><PUBLISHED_PARAMETER name='s'>&s;</PUBLISHED_PARAMETER></r>");
  r = run({"RUN_WORKSPACE", "Samples/austin.kvw", "-XML_PARAMETER_FILE", xxe});
  EXPECT_EQ(r.out.find("top secret"), std::string::npos) << r.out;
}

TEST_F(SampleServerTest, XmlParameterFilesThatCannotBeUsedAreRefused) {
  // Nested entities, as in an entity expansion bomb (kept small here: the
  // refusal must come before any expansion), and an external entity.
  std::string laughs = "<!DOCTYPE r [<!ENTITY l0 'lol'>";
  for (int level = 1; level <= 3; ++level) {
    laughs += "<!ENTITY l" + std::to_string(level) + " '";
    for (int i = 0; i < 10; ++i) laughs += "&l" + std::to_string(level - 1) + ";";
    laughs += "'>";
  }
  laughs += "]><r><PUBLISHED_PARAMETER name='p'>&l3;</PUBLISHED_PARAMETER></r>";
  auto nested = [](int levels) {
    std::string xml;
    for (int i = 0; i < levels; ++i) xml += "<a>";
    for (int i = 0; i < levels; ++i) xml += "</a>";
    return xml;
  };
  std::string many = "<r>";
  while (many.size() <= (size_t{4} << 20)) {
    many += "<PUBLISHED_PARAMETER name='p'>v</PUBLISHED_PARAMETER>\n";
  }
  many += "</r>";
  const std::string entities =
      "declares an entity (<!ENTITY ...>); XML parameter files may not declare entities";
  const std::string notHex = " encoding=\"HEX\", but its value is not hexadecimal digits in pairs";
  const struct {
    const char* name;
    std::string xml;
    std::string refusal;
  } cases[] = {
      {"nested internal entities", laughs, entities},
      {"an external entity", "<!DOCTYPE r [<!ENTITY s SYSTEM 'file:///etc/hostname'>]><r/>",
       entities},
      {"100,000 levels of elements", nested(100000),
       "nests elements more than 64 levels deep, the most an XML parameter file may"},
      {"65 levels of elements", nested(65),
       "nests elements more than 64 levels deep, the most an XML parameter file may"},
      {"over 4 MiB", many,
       "is larger than 4194304 bytes (4 MiB), the most an XML parameter file may hold"},
      {"odd hexadecimal digits",
       "<r><PUBLISHED_PARAMETER name='--p' encoding='HEX'>414</PUBLISHED_PARAMETER></r>",
       "gives the parameter \"p\"" + notHex},
      {"no hexadecimal digits",
       "<r><PUBLISHED_PARAMETER name='a'>x</PUBLISHED_PARAMETER>"
       "<KIV_DIRECTIVE name='-d' encoding='HEX'>4G</KIV_DIRECTIVE></r>",
       "gives the parameter \"d\"" + notHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = install.writeFile("refused.xml", c.xml);
    int before = logins();
    auto r = run({"SUBMIT_JOB", "Samples/austin.kvw", "-XML_PARAMETER_FILE", path});
    EXPECT_EQ(r.out, "The XML parameter file " + path + " " + c.refusal + ".\n" +
                         usageOutput("SUBMIT_JOB"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(logins(), before);  // nothing was sent
  }
  // 64 levels are read; empty elements and an even run of digits are fine.
  std::string deepest =
      "<r><PUBLISHED_PARAMETER name='p' encoding='HEX'>4142</PUBLISHED_PARAMETER>"
      "<KIV_DIRECTIVE name='e' encoding='HEX'/>" +
      nested(62) + "</r>";
  auto r = run({"SUBMIT_JOB", "Samples/austin.kvw", "-XML_PARAMETER_FILE",
                install.writeFile("deepest.xml", deepest)});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// ---- hostile answers ---------------------------------------------------------------

TEST_F(SampleServerTest, DeeplyNestedAnswersAreRefusedAndTheSessionEnds) {
  using Hostile = kivdouble::KIVServerDouble::Hostile;
  const std::string tooDeep =
      "could not be read: it nests arrays and objects more than 64 "
      "levels deep.\n";
  struct Case {
    Hostile mode;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {Hostile::kDeepToken,
       {"LISTALL_REPOSITORIES"},
       "Unable to successfully establish connection to " + served.url() +
           "\nThe KIV Server's answer to the login " + tooDeep},
      {Hostile::kDeepCell,
       {"LISTALL_REPOSITORIES"},
       "The KIV Server's answer to the repository list " + tooDeep},
      {Hostile::kDeepResult,
       {"RUN_WORKSPACE", "Samples/austin.kvw"},
       "Running job on KIV Server for repository workspace \"Samples/austin.kvw\".\n"
       "The KIV Server's answer to the job run " +
           tooDeep},
      {Hostile::kDeepError,
       {"LISTALL_SERVICES"},
       "The KIV Server answered 503 (Service "
       "Unavailable).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(static_cast<int>(c.mode)));
    server.setHostile(c.mode);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.timed_out);
    // Every session that was opened has been ended.
    EXPECT_EQ(server.stats()["openSessions"], 0);
  }
  // The job result the same way through GET_JOB_STATUS.
  server.setHostile(Hostile::kNone);
  auto r = run({"SUBMIT_JOB", "Samples/austin.kvw"});
  ASSERT_EQ(r.out.rfind("Job ", 0), 0u) << r.out;
  const std::string job = r.out.substr(4, r.out.find(' ', 4) - 4);
  server.setHostile(Hostile::kDeepResult);
  r = run({"GET_JOB_STATUS", job});
  EXPECT_EQ(r.out, "The KIV Server's answer to the job status request " + tooDeep);
  EXPECT_EQ(r.exit_code, 1);

  // The bound itself: 64 levels are read, 65 are not. The description
  // array starts at the fourth level of the answer.
  server.setHostile(Hostile::kDeepCell, 61);
  r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[[[[[["), std::string::npos) << r.out;
  server.setHostile(Hostile::kDeepCell, 62);
  r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, "The KIV Server's answer to the repository list " + tooDeep);
  EXPECT_EQ(server.stats()["openSessions"], 0);
}

TEST_F(ServerTest, LoginTokenWithControlCharactersIsRefused) {
  server.setHostile(kivdouble::KIVServerDouble::Hostile::kControlToken);
  auto r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, "Unable to successfully establish connection to " + served.url() +
                       "\nThe KIV Server's answer to the login could not be read.\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server.stats()["injectedHeaders"], 0);
  EXPECT_EQ(server.stats()["requests"].value("GET /build", 0), 0);
}

// ---- logins and sessions ----------------------------------------------------------------

TEST_F(SampleServerTest, RefusedLoginInCommandLineOperation) {
  writeConfig(served.url(), "admin", "wrong");
  auto r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out, "Unable to successfully establish connection to " + served.url() +
                       "\nServer responded with:{\"error\":\"invalid user name or password\"}\n"
                       "Please ensure that the user name and password are correct.\n");
  EXPECT_EQ(r.exit_code, 1);
  // OPT_ options on the line win over the file.
  r = run({"LISTALL_REPOSITORIES", "OPT_password", "s3cret"});
  EXPECT_EQ(r.exit_code, 0);
  // In a batch, too, a refused login fails the line and the batch goes on.
  std::string path = install.writeFile("b.txt", "ABORT_JOB 1\nHELP help\n");
  r = run({"-f", path});
  EXPECT_NE(r.out.find("Please ensure that the user name and password are correct.\n" +
                       usageOutput("HELP")),
            std::string::npos);
}

TEST_F(SampleServerTest, OneLoginServesEveryCommandOfARun) {
  // Hosts that clean up to the same text share the session; the refused
  // message would show the host as written.
  std::string host = served.url();
  std::string shouted = "HTTP://127.0.0.1:" + std::to_string(served.port()) + "/";
  auto r = run({}, "LISTALL_REPOSITORIES\nLISTALL_SERVICES\nLISTALL_WORKSPACES OPT_kivServerHost " +
                       shouted + "\nquit\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(logins(), 1);
  EXPECT_EQ(server.stats()["requests"]["GET /build"], 1);
  // Every session ends with the run.
  EXPECT_EQ(server.stats()["openSessions"], 0);

  // Another user name, or another password, is another session.
  r = run({},
          "LISTALL_REPOSITORIES\nLISTALL_REPOSITORIES OPT_username admin "
          "OPT_password s3cret\nLISTALL_REPOSITORIES OPT_password other\nquit\n");
  EXPECT_EQ(logins(), 2);
  EXPECT_EQ(server.stats()["failedLogins"], 1);
  EXPECT_NE(r.out.find("Unable to successfully establish connection to " + host),
            std::string::npos);

  // A batch reuses its session across lines.
  std::string path = install.writeFile("batch.txt", "LISTALL_REPOSITORIES\nLISTALL_SERVICES\n");
  run({"-f", path});
  EXPECT_EQ(logins(), 3);
}

TEST_F(SampleServerTest, EncryptedPasswordLogsIn) {
  auto r = run({"ENCRYPT_PASSWORD", "s3cret"});
  std::string line = r.out.substr(r.out.find("encryptedPassword="));
  line = line.substr(0, line.find('\n'));
  install.writeConfig("kivServerHost = " + served.url() + "\nusername = admin\n" + line + "\n");
  r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.rfind(kRepositoryHeader, 0), 0u);
}

TEST_F(SampleServerTest, UndecipherableEncryptedPasswordMakesNoLogin) {
  ASSERT_EQ(run({"ENCRYPT_PASSWORD", "other"}).exit_code, 0);  // makes the key file
  install.writeConfig("kivServerHost = " + served.url() +
                      "\nusername = admin\nencryptedPassword = 1ZZ\n");
  auto r = run({"LISTALL_REPOSITORIES"});
  EXPECT_EQ(r.out.rfind("The encrypted password cannot be deciphered", 0), 0u) << r.out;
  EXPECT_EQ(r.exit_code, 1);
  // Not even a failed login costs the account anything.
  EXPECT_EQ(server.stats()["logins"], 0);
  EXPECT_EQ(server.stats()["failedLogins"], 0);
  // A password given on the line is used instead.
  r = run({"LISTALL_REPOSITORIES", "OPT_password", "s3cret"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(server.stats()["logins"], 1);
}

TEST_F(ServerTest, UnreachableServer) {
  writeConfig("http://127.0.0.1:1", "admin", "s3cret");
  auto r = run({"LISTALL_SERVICES"});
  EXPECT_EQ(r.out.rfind("Unable to successfully establish connection to http://127.0.0.1:1\n"
                        "Unable to reach the KIV Server: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.exit_code, 1);
}

TEST(HttpsServerTest, CertificatesAreVerified) {
  testsupport::TempDir pkiDir;
  testdoubles::TestPki pki(pkiDir.path());
  ASSERT_TRUE(pki.ok);
  kivdouble::KIVServerDouble server;
  server.addUser("admin", "s3cret");
  testdoubles::ServedHttp served(pki.serverCert, pki.serverKey);
  server.install(served.server());
  served.Start();
  ConsoleInstall install;
  // No scheme means https.
  install.writeConfig("kivServerHost = " + served.hostPort() +
                      "\nusername = admin\n"
                      "password = s3cret\n");
  auto r = install.run({"LISTALL_REPOSITORIES"}, "", {"KIVSERVERCONSOLE_CA_FILE=" + pki.caCert});
  EXPECT_EQ(r.out, kRepositoryHeader);
  EXPECT_EQ(r.exit_code, 0);
  r = install.run({"LISTALL_REPOSITORIES"}, "", {"KIVSERVERCONSOLE_CA_FILE=" + pki.otherCaCert});
  EXPECT_EQ(r.out.rfind("Unable to successfully establish connection to " + served.hostPort() +
                            "\nUnable to reach the KIV Server: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server.loginCount(), 1);
}

// ---- stop signals --------------------------------------------------------------------------

TEST_F(SampleServerTest, StopSignalsEndTheServerSessionBeforeTheConsoleEnds) {
  server.setJobRuntime(std::chrono::minutes(10));  // the job never ends here
  const std::string commands = "RUN_WORKSPACE Samples/austin.kvw\nLISTALL_REPOSITORIES\n";
  std::string input = install.writeFile("input.txt", commands);
  std::string batch = install.writeFile("batch.txt", commands);
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int sig;
    std::string before;  // what the console prints before the job's line
  } cases[] = {
      {"command line, SIGTERM",
       {install.program(), "RUN_WORKSPACE", "Samples/austin.kvw"},
       SIGTERM,
       ""},
      // The prompt reads piped input; the shell gives way to the console.
      {"prompt, SIGINT",
       {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", install.program(), input},
       SIGINT,
       expectedBanner() + kPrompt},
      {"batch, SIGTERM", {install.program(), "-f", batch}, SIGTERM, ""},
  };
  int jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RunOptions opts;
    opts.cwd = install.dir();
    opts.unset_env = {"KIVSERVERCONSOLE_KEY_FILE", "KIVSERVERCONSOLE_CA_FILE"};
    testsupport::Subprocess console(c.argv, opts);
    ++jobs;
    // Logged in, the console waits for the job's end.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return server.stats()["requests"].value("POST /jobs", 0) == jobs; },
        std::chrono::seconds(10)))
        << console.Stdout() << console.Stderr();
    EXPECT_EQ(server.stats()["openSessions"], 1);
    console.Signal(c.sig);
    console.Wait(std::chrono::seconds(10));
    // The session is ended, and the console ends the way the signal would
    // have ended it, without running the next command.
    EXPECT_EQ(server.stats()["openSessions"], 0);
    EXPECT_EQ(console.term_signal(), c.sig);
    EXPECT_EQ(console.Stdout(),
              c.before +
                  "Running job on KIV Server for repository workspace \"Samples/austin.kvw\".\n"
                  "The request to the KIV Server was interrupted.\n");
  }
  EXPECT_EQ(server.stats()["requests"].value("GET /repositories", 0), 0);
}

TEST_F(SampleServerTest, CtrlCAtTheTerminalPromptEndsTheSession) {
  PtyProcess console({install.program()}, install.terminalEnv(), {"KIVSERVERCONSOLE_KEY_FILE"});
  ASSERT_TRUE(console.waitFor(kPrompt));
  size_t mark = console.output().size();
  console.type("LISTALL_REPOSITORIES\r");
  ASSERT_TRUE(console.waitFor("Monthly statements", std::chrono::seconds(10), mark));
  ASSERT_TRUE(console.waitFor(kPrompt, std::chrono::seconds(10), mark));
  EXPECT_EQ(server.stats()["openSessions"], 1);
  console.send("\x03");  // SIGINT from the terminal, while the line editor waits
  EXPECT_TRUE(console.exitedWithin(std::chrono::seconds(10)));
  EXPECT_EQ(server.stats()["openSessions"], 0);
  EXPECT_EQ(server.stats()["logouts"], 1);
}

// ---- the credential prompt at a terminal ----------------------------------------------------

TEST_F(SampleServerTest, RefusedLoginAsksForCredentialsAtTheTerminal) {
  writeConfig(served.url(), "admin", "wrong");
  PtyProcess console({install.program()}, install.terminalEnv(), {"KIVSERVERCONSOLE_KEY_FILE"});
  ASSERT_TRUE(console.waitFor(kPrompt));
  console.type("LISTALL_REPOSITORIES\r");
  ASSERT_TRUE(console.waitFor("User Name: "));
  EXPECT_NE(console.output().find("Please ensure that the user name and password are correct."),
            std::string::npos);
  console.type("admin\r");
  ASSERT_TRUE(console.waitFor("Password: "));
  size_t mark = console.output().size();
  console.type("s3cretX\x7f\r");
  ASSERT_TRUE(console.waitFor("Monthly statements", std::chrono::seconds(10), mark));
  std::string typed = console.output().substr(mark);
  EXPECT_EQ(typed.find("s3cret"), std::string::npos);
  EXPECT_EQ(typed.rfind("*******\b \b\r\n", 0), 0u) << typed;
  // The next command starts from the file's credentials again, and Ctrl-Z
  // at the password cancels it.
  ASSERT_TRUE(console.waitFor(kPrompt, std::chrono::seconds(10), mark));
  mark = console.output().size();
  console.type("LISTALL_SERVICES\r");
  ASSERT_TRUE(console.waitFor("User Name: ", std::chrono::seconds(10), mark));
  console.type("admin\r");
  ASSERT_TRUE(console.waitFor("Password: ", std::chrono::seconds(10), mark));
  console.type("ab\x1a");
  ASSERT_TRUE(console.waitFor(kPrompt, std::chrono::seconds(10), mark));
  EXPECT_EQ(console.output().find("DISPLAY NAME", mark), std::string::npos);
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
  EXPECT_EQ(server.loginCount(), 1);
}

TEST_F(SampleServerTest, RefusedLoginOnPipedInputReadsTheCredentials) {
  writeConfig(served.url(), "admin", "wrong");
  auto r = run({}, "LISTALL_REPOSITORIES\nadmin\ns3cret\nquit\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + "Unable to successfully establish connection to " +
                       served.url() +
                       "\nServer responded with:{\"error\":\"invalid user name or password\"}\n"
                       "Please ensure that the user name and password are correct.\n"
                       "User Name: Password: ******\n" +
                       kRepositoryHeader + row({{"Finance", 29}, {"Monthly statements", 49}}) +
                       kSeparator +
                       row({{"Samples", 29}, {"Sample workspaces shipped with the server", 49}}) +
                       kSeparator + kPrompt);
  // The end of input at the password ends the run like quit.
  r = run({}, "LISTALL_REPOSITORIES\nadmin\ns3c");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 24), "User Name: Password: ***");
}

}  // namespace
}  // namespace consoletest
