/*
 * Checks that a diagnostics export wraps a doctor report in its own envelope with private text
 * replaced and counted. A fake runner supplies the doctor JSON, so each test chooses the evidence
 * text and then looks at what is left of it. Some tests go through the command with Command(), to
 * see output, flags and errors; others call the export directly with Export(), to inspect the
 * report. Redaction depends on the home, the working folder and the release manifests on disk, so
 * the fixture sets these up before the export runs.
 */
#include "commands/diagnosticscmd/diagnosticscmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/redactor.h"
#include "support/testenv.h"

namespace zv::diagnosticscmd {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;
namespace bundle = zv::diagnosticsbundle;

// Gives the exit code that an error stands for. The pointer is null when nothing offers a code,
// and the optional behind it can be empty too, so both are tested. An error without a code counts
// as 1 and no error as 0.
int CodeOf(const Error& e) {
  const std::optional<int>* c = errors::FirstOffered(e, &errors::Abilities::exit_code);
  return c && *c ? **c : (e ? 1 : 0);
}

// A doctor envelope whose one check carries the given evidence.
std::string DoctorWith(const std::string& evidence) {
  // The check fails and the report is unhealthy by design, so the tests also show that a bad
  // doctor result does not make the export fail.
  json::Object check{{"name", "probe"}, {"status", "fail"}, {"evidence", evidence}};
  json::Object data{{"schema_version", 1}, {"checks", json::Value(json::Array{json::Value(std::move(check))})},
                    {"healthy", false}};
  json::Object env{{"schema_version", 1}, {"kind", "doctor.report"}, {"data", json::Value(std::move(data))}};
  return json::Encode(json::Value(std::move(env)));
}

// Runs each test inside a project folder of its own. The working folder belongs to the whole
// process, so it is saved in SetUp and put back in TearDown.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    // The path is resolved first, because getcwd returns a path without symbolic links. If the
    // temporary folder were reached through a link, project_ would otherwise differ from the
    // working folder that the export sees.
    project_ = fs::canonical(project_dir_.path()).string() + "/app";
    fs::create_directories(project_);
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  // Runs before the members are destroyed, so the process has left the project folder by the time
  // its TempDir goes away.
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }

  // Makes a runner that answers with a fixed text and notes the version and offline flag it was
  // given. It keeps a pointer to the fixture, so it must not be used after the test ends.
  bundle::DoctorJSONRunner Returning(std::string text) {
    return [this, text](const ctx::Context&, const std::string& version, bool offline) -> Result<std::string> {
      seen_version_ = version;
      seen_offline_ = offline;
      return text;
    };
  }
  // Runs `zv diagnostics export <args>` over the runner; (stdout, error).
  std::pair<std::string, Error> Command(const bundle::DoctorJSONRunner& runner, std::vector<std::string> args) {
    // The export command is executed as its own root, so args hold only what follows "export".
    auto cmd = NewExportCmd("9.9.9", runner);
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    cmdtree::ExecResult r = cmd->ExecuteC();
    return {out.str(), r.err};
  }
  // Skips the command layer and returns the report itself. The export must succeed here, so
  // failures are tested through Command() instead.
  bundle::ExportReport Export(const std::string& doctor) {
    bundle::ExportReport report;
    EXPECT_FALSE(bundle::RunExportWith(ctx::Context::Background(), "9.9.9", false, Returning(doctor), report));
    return report;
  }
  // Reads the first check only, so the report has to come from an envelope with at least one
  // check, as DoctorWith builds it.
  std::string Evidence(const bundle::ExportReport& r) {
    return r.Doctor.Get("data")->Get("checks")->as_array()[0].Get("evidence")->as_string();
  }

  ScopedHome home_;
  TempDir project_dir_;
  std::string project_;
  char cwd_[PATH_MAX] = {};
  std::string seen_version_;
  bool seen_offline_ = false;
};

TEST_F(ExportTest, PrintsTheEnvelopeWithoutJSONFlag) {
  auto [out, err] = Command(Returning(DoctorWith("all good")), {});
  ASSERT_FALSE(err) << err.Message();
  auto doc = json::Decode(out);
  ASSERT_TRUE(doc.ok()) << out;
  EXPECT_EQ(doc->Get("kind")->as_string(), "diagnostics.export");
  EXPECT_EQ(json::Encode(*doc->Get("schema_version")), "1");
  const json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("command")->as_string(), "zv doctor --json");
  // The local_path count is present even at zero, while a kind that never occurred, such as email,
  // has no entry.
  EXPECT_EQ(json::Encode(*data->Get("redactions")), R"({"local_path":0})");
  EXPECT_EQ(data->Get("doctor")->Get("kind")->as_string(), "doctor.report");
  EXPECT_EQ(data->Get("dynamic_redaction_note"), nullptr);
  EXPECT_TRUE(timefmt::IsRFC3339(data->Get("generated_at")->as_string())) << data->Get("generated_at")->as_string();
  EXPECT_EQ(seen_version_, "9.9.9");
  EXPECT_FALSE(seen_offline_);
  // The failing check is in the bundle, and that is no failure of the export.
  EXPECT_EQ(data->Get("doctor")->Get("data")->Get("checks")->as_array()[0].Get("status")->as_string(), "fail");

  std::tie(out, err) = Command(Returning(DoctorWith("x")), {"--offline", "--json"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(seen_offline_);
  EXPECT_EQ(json::Decode(out)->Get("data")->Get("command")->as_string(), "zv doctor --json --offline");

  // A stray positional argument is refused before anything is printed.
  std::tie(out, err) = Command(Returning(DoctorWith("x")), {"extra"});
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "");
}

TEST_F(ExportTest, WorkingFolderHomeAndOtherPaths) {
  // One text holds all three kinds of path. The project and home prefixes must be replaced by
  // their own names and keep the rest of the path; a general path rule applied first would have
  // swallowed them whole.
  bundle::ExportReport r = Export(DoctorWith("project " + project_ + "/src/main.go; home " + home_.home() +
                                     "/notes/todo.txt; other /srv/data/file.db; mail ops@example.com"));
  const std::string e = Evidence(r);
  EXPECT_NE(e.find("project <project>/src/main.go"), std::string::npos) << e;
  EXPECT_NE(e.find("home $HOME/notes/todo.txt"), std::string::npos) << e;
  EXPECT_NE(e.find("other [redacted-path]"), std::string::npos) << e;
  EXPECT_EQ(e.find("example.com"), std::string::npos) << e;
  EXPECT_EQ(e.find(project_), std::string::npos);
  EXPECT_EQ(e.find(home_.home()), std::string::npos);
  // All three paths share one counter, whichever replacement they got: project, home and /srv make
  // 3. The mail address is counted apart.
  EXPECT_EQ(r.Redactions.at("local_path"), 3);
  EXPECT_EQ(r.Redactions.at("email"), 1);
}

TEST_F(ExportTest, ReleasedValueBecomesItsMarker) {
  const std::string value = "Xk9pQ2mZ7wR4vLb8";
  secrets::RedactorSet set;
  ASSERT_TRUE(set.Add("deploy_token", value));
  auto dir = secrets::HomeManifestsDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // The manifest has to be on disk before the export starts, since the report is built from the
  // home's manifest folder and not from this set.
  ASSERT_TRUE(secrets::PersistManifest(&set, *dir, "sess-1").ok());
  // The "token=" in front makes the text look like a secret assignment as well, which gives the
  // zero count checked below its meaning.
  bundle::ExportReport r = Export(DoctorWith("token=" + value + " was used"));
  const std::string e = Evidence(r);
  EXPECT_NE(e.find("[redacted:secret:deploy_token]"), std::string::npos) << e;
  EXPECT_EQ(e.find(value), std::string::npos);
  EXPECT_EQ(r.Redactions.at("resolved_secret"), 1);
  // No later pattern rewrote the marker.
  EXPECT_EQ(r.Redactions.count("secret_assignment"), 0u) << json::Encode(r.ToJSON());
  EXPECT_TRUE(r.DynamicRedactionNote.empty());
}

TEST_F(ExportTest, UnreadableManifestIsANoteNotAFailure) {
  auto dir = secrets::HomeManifestsDir();
  ASSERT_TRUE(dir.ok());
  // A manifest that cannot be parsed must not stop the export. Export() expects success, and the
  // reader learns from the note that released values were not checked.
  WriteFile(*dir + "/broken.json", "{not json");
  bundle::ExportReport r = Export(DoctorWith("fine"));
  EXPECT_EQ(r.DynamicRedactionNote, "release manifests unreadable; released values were not checked");
  EXPECT_EQ(r.ToJSON().Get("dynamic_redaction_note")->as_string(), r.DynamicRedactionNote);
}

TEST_F(ExportTest, FailuresExitOne) {
  auto [out, err] = Command(Returning("doctor: not json at all"), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "diagnostics export: redacted doctor payload is not valid JSON");
  EXPECT_EQ(CodeOf(err), 1);
  EXPECT_EQ(out, "");

  // Stands for a doctor that fails and leaves text on stderr. The expected message shows that this
  // text is trimmed, redacted and joined after the error.
  bundle::DoctorJSONRunner failing = [this](const ctx::Context&, const std::string&, bool) -> Result<std::string> {
    return bundle::DoctorFailure(Error::New("unknown flag --bogus"),
                         "  cannot read " + project_ + "/x for ops@example.com\n");
  };
  std::tie(out, err) = Command(failing, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "diagnostics export: doctor failed: unknown flag --bogus: cannot read <project>/x for "
            "[redacted-email]");
  // Stderr holding only white space adds nothing, so the message does not end in a dangling colon.
  EXPECT_EQ(bundle::DoctorFailure(Error::New("boom"), " \n").Message(), "diagnostics export: doctor failed: boom");
}

TEST_F(ExportTest, SummaryLines) {
  ExportVM vm;
  vm.Report.Doctor = *json::Decode(DoctorWith("x"));
  // The summary adds up the counts of all kinds: 2 paths and 1 address give "3 redactions".
  vm.Report.Redactions = {{"local_path", 2}, {"email", 1}};
  io::StringWriter out;
  ASSERT_FALSE(vm.ToPlain(out));
  EXPECT_EQ(out.str(), "[i] diagnostics export ready: 1 doctor checks, 3 redactions\n");
  vm.Report.DynamicRedactionNote = bundle::kReleaseManifestsNote;
  // A doctor value of the wrong shape counts as 0 checks; the summary is still printed without an
  // error.
  vm.Report.Doctor = json::Value("not an envelope");
  // Cleared so that the second comparison does not also see the first summary.
  out.clear();
  ASSERT_FALSE(vm.ToPlain(out));
  EXPECT_EQ(out.str(),
            "[i] diagnostics export ready: 0 doctor checks, 3 redactions\n[!] release manifests "
            "unreadable; released values were not checked\n");
}

TEST(DiagnosticsGroup, HasOnlyExport) {
  auto cmd = NewCmd("1.0.0");
  ASSERT_EQ(cmd->Commands().size(), 1u);
  EXPECT_EQ(cmd->Commands()[0]->Name(), "export");
  // Without a handler the group can only lead to its subcommand.
  EXPECT_FALSE(cmd->Run);
}

}  // namespace
}  // namespace zv::diagnosticscmd
