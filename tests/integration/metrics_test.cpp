// The daemon's metrics and health endpoints (-metrics-addr), scraped over
// loopback from the real binary: the exposition is checked by a strict
// parser of the Prometheus text format, and the counters against what the
// daemon visibly did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "consul_double.h"
#include "daemon_fixture.h"
#include "etcd_cluster.h"
#include "process.h"
#include "rancher_double.h"
#include "redis_server.h"
#include "tcp_proxy.h"
#include "zookeeper_server.h"

namespace quillet_e2e {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

// One parsed exposition: every sample by its series text
// ("name{a=\"x\",b=\"y\"}" with labels in written order, values unescaped
// and escaped again canonically), and the declared type of every family.
struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::string error;  // the first violation of the format, if any

  double Get(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? NAN : it->second;
  }
};

// Whether s is well-formed UTF-8 (RFC 3629: shortest forms, no surrogates,
// at most U+10FFFF).
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xc0) != 0x80) return false;
      r = (r << 6) | (b(i + k) & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// A strict reader of the text format 0.0.4: valid UTF-8, "# HELP" and "# TYPE" once per
// family and before its samples, every sample of a declared family (a
// histogram's as _bucket/_sum/_count), valid names and label syntax with
// only the three escapes, no series twice, and per histogram series:
// buckets in ascending le, cumulative, the last one +Inf and equal to
// _count.
Exposition Parse(const std::string& text) {
  Exposition e;
  auto fail = [&](const std::string& why, const std::string& line) {
    if (e.error.empty()) e.error = why + ": " + line;
  };
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  std::set<std::string> helped;
  std::string current;  // the family whose samples may follow
  // Per histogram series (labels without le): the buckets seen, in order.
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;
  size_t pos = 0;
  if (!text.empty() && text.back() != '\n') fail("no final newline", "");
  if (!ValidUtf8(text)) fail("not UTF-8", text);
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const bool help = line[2] == 'H';
      const std::string rest = line.substr(7);
      const size_t sp = rest.find(' ');
      const std::string name = rest.substr(0, sp);
      if (!std::regex_match(name, kName)) fail("bad family name", line);
      if (help) {
        if (!helped.insert(name).second) fail("HELP twice", line);
        // Only \\ and \n escapes in help text.
        for (size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] == '\\' &&
              (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')))
            fail("bad escape in HELP", line);
          if (rest[i] == '\\') ++i;
        }
      } else {
        const std::string type = sp == std::string::npos ? "" : rest.substr(sp + 1);
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped")
          fail("bad type", line);
        if (e.types.count(name)) fail("TYPE twice", line);
        e.types[name] = type;
      }
      current = name;
      continue;
    }
    if (line[0] == '#') continue;  // a comment
    // name{labels} value
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    const std::string name = line.substr(0, i);
    if (!std::regex_match(name, kName)) {
      fail("bad metric name", line);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          fail("bad label", line);
          break;
        }
        std::string lname = line.substr(i, eq - i);
        if (!std::regex_match(lname, std::regex("[a-zA-Z_][a-zA-Z0-9_]*")))
          fail("bad label name", line);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\') {
            ++j;
            if (j >= line.size()) break;
            if (line[j] == 'n') {
              value += '\n';
            } else if (line[j] == '\\' || line[j] == '"') {
              value += line[j];
            } else {
              fail("bad escape in label value", line);
            }
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) {
          fail("unterminated label value", line);
          break;
        }
        labels.emplace_back(lname, value);
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        fail("unterminated labels", line);
        continue;
      }
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no value", line);
      continue;
    }
    const std::string value_text = line.substr(i + 1);
    double value = 0;
    if (value_text == "+Inf") {
      value = INFINITY;
    } else if (value_text == "-Inf") {
      value = -INFINITY;
    } else if (value_text == "NaN") {
      value = NAN;
    } else {
      size_t used = 0;
      try {
        value = std::stod(value_text, &used);
      } catch (...) {
      }
      if (used == 0 || used != value_text.size()) fail("bad value", line);
    }
    // The sample belongs to the family declared last.
    std::string family = name;
    const std::string& type = e.types.count(current) ? e.types[current] : "";
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (name == current + suffix) family = current;
      }
      if (family != current) fail("histogram sample without suffix", line);
    }
    if (family != current || !helped.count(current)) fail("sample outside its family", line);

    std::string series = name + "{";
    std::string without_le = current + "{";
    double le = NAN;
    for (size_t k = 0; k < labels.size(); ++k) {
      std::string escaped;
      for (char c : labels[k].second) {
        if (c == '\n') {
          escaped += "\\n";
        } else {
          if (c == '\\' || c == '"') escaped += '\\';
          escaped += c;
        }
      }
      series += (k ? "," : "") + labels[k].first + "=\"" + escaped + "\"";
      if (labels[k].first == "le") {
        le = labels[k].second == "+Inf" ? INFINITY : std::stod(labels[k].second);
      } else {
        without_le += labels[k].first + "=\"" + escaped + "\",";
      }
    }
    series += "}";
    if (labels.empty()) series = name;
    if (!e.samples.emplace(series, value).second) fail("series twice", line);
    if (type == "histogram" && name == current + "_bucket") {
      if (std::isnan(le)) fail("bucket without le", line);
      buckets[without_le].push_back({le, value});
    }
    if (type == "histogram" && name == current + "_count") {
      const auto& b = buckets[without_le];
      if (b.empty() || !std::isinf(b.back().first)) fail("buckets do not end in +Inf", line);
      for (size_t k = 1; k < b.size(); ++k) {
        if (b[k].first <= b[k - 1].first) fail("le not ascending", line);
        if (b[k].second < b[k - 1].second) fail("buckets not cumulative", line);
      }
      if (!b.empty() && b.back().second != value) fail("+Inf bucket differs from _count", line);
    }
  }
  return e;
}

TEST(ExpositionParserTest, RejectsWhatTheFormatForbids) {
  const std::string head = "# HELP h x\n# TYPE h histogram\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"valid", "# HELP a x\n# TYPE a counter\na{l=\"q\\\"\\\\\\n\"} 1\n", true},
      {"undeclared", "a 1\n", false},
      {"other family", "# HELP a x\n# TYPE a counter\nb 1\n", false},
      {"bad escape", "# HELP a x\n# TYPE a gauge\na{l=\"\\t\"} 1\n", false},
      {"twice", "# HELP a x\n# TYPE a gauge\na 1\na 2\n", false},
      {"not UTF-8", "# HELP a x\n# TYPE a gauge\na{l=\"caf\xe9\"} 1\n", false},
      {"surrogate", "# HELP a x\n# TYPE a gauge\na{l=\"\xed\xa0\x80\"} 1\n", false},
      {"UTF-8 and controls", "# HELP a x\n# TYPE a gauge\na{l=\"\xe2\x82\xac\t\x01\"} 1\n", true},
      {"no +Inf", head + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", false},
      {"not cumulative",
       head + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n", false},
      {"count differs", head + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n", false},
      {"histogram ok", head + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text).error.empty(), c.ok) << c.name << ": " << Parse(c.text).error;
  }
}

// A daemon polling the file backend every second with metrics on loopback.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Data("app.yaml", "app:\n  name: shop\n");
    d.Template("app.tmpl", "name={{getv \"/app/name\"}}\n");
  }
  void Resource(const std::string& file, const std::string& dest, const std::string& extra = "") {
    d.Resource(file, "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out(dest) +
                         "\"\nkeys = [\"/app\"]\n" + extra);
  }
  // Starts the daemon (args: the whole command line) and learns the port it
  // bound.
  void Start(std::vector<std::string> args, const testsupport::RunOptions& options = {}) {
    args.push_back("-metrics-addr=127.0.0.1:0");
    q = std::make_unique<Subprocess>(args, options);
    const std::string marker = "Serving metrics and health checks on 127.0.0.1:";
    ASSERT_TRUE(q->WaitForOutput(marker, seconds(10))) << q->Stderr();
    const std::string err = q->Stderr();
    port = std::stoi(err.substr(err.find(marker) + marker.size()));
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(2);
    client->set_read_timeout(5);
  }
  int Status(const std::string& path) {
    auto res = client->Get(path.c_str());
    return res ? res->status : -1;
  }
  // Starts the daemon watching backend at node.
  void StartWatching(const std::string& backend, const std::string& node,
                     const testsupport::RunOptions& options = {}) {
    Start({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
           "-config-file=" + d.path("none.toml"), "-backend=" + backend, "-node=" + node, "-watch"},
          options);
  }
  // "STATUS BODY" of /readyz.
  std::string Readiness() {
    auto res = client->Get("/readyz");
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }
  Exposition Scrape() {
    auto res = client->Get("/metrics");
    if (!res) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Exposition e = Parse(res->body);
    EXPECT_EQ(e.error, "") << res->body;
    last = res->body;
    return e;
  }
  void TearDown() override {
    if (q && q->running()) {
      q->Signal(SIGTERM);
      EXPECT_EQ(q->Wait(seconds(10)), 0);
    }
  }

  DaemonDir d;
  std::unique_ptr<Subprocess> q;
  std::unique_ptr<httplib::Client> client;
  int port = 0;
  std::string last;  // the last exposition, for failure messages
};

// The series of a backend's failed watches.
std::string WatchErrors(const std::string& backend) {
  return "quillet_backend_request_errors_total{backend=\"" + backend + "\",operation=\"watch\"}";
}

// The series of a render counter; resource as written in the exposition.
std::string Renders(const std::string& resource, const std::string& outcome) {
  return "quillet_renders_total{resource=\"" + resource + "\",outcome=\"" + outcome + "\"}";
}

TEST_F(MetricsTest, CountersFollowWhatTheDaemonDoes) {
  Resource("app.toml", "app.conf", "reload_cmd = \"true\"\n");
  Resource("checked.toml", "checked.conf", "check_cmd = \"false\"\n");
  // A file name with a quote and a backslash: its label must be escaped.
  Resource("odd\"na\\me.toml", "odd.conf");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-interval=1"})));
  ASSERT_TRUE(
      Eventually([&] { return Scrape().Get(Renders("checked.toml", "failed")) >= 2; }, seconds(15)))
      << last << q->Stderr();
  Exposition e = Scrape();
  EXPECT_EQ(e.Get(Renders("app.toml", "updated")), 1) << last;
  EXPECT_GE(e.Get(Renders("app.toml", "unchanged")), 1) << last;
  EXPECT_EQ(e.Get(Renders("odd\\\"na\\\\me.toml", "updated")), 1) << last;
  EXPECT_NE(last.find("resource=\"odd\\\"na\\\\me.toml\""), std::string::npos) << last;
  EXPECT_TRUE(std::isnan(e.Get(Renders("checked.toml", "updated"))));
  EXPECT_GE(e.Get("quillet_commands_total{resource=\"checked.toml\",command=\"check\","
                  "outcome=\"failure\"}"),
            2);
  EXPECT_EQ(e.Get("quillet_commands_total{resource=\"app.toml\",command=\"reload\","
                  "outcome=\"success\"}"),
            1);
  EXPECT_GE(e.Get("quillet_command_duration_seconds_count{command=\"check\"}"), 2);
  EXPECT_EQ(e.Get("quillet_resources_loaded"), 3);
  EXPECT_GE(e.Get("quillet_backend_requests_total{backend=\"file\",operation=\"get\"}"), 6);
  EXPECT_EQ(e.Get("quillet_backend_request_errors_total{backend=\"file\",operation=\"get\"}"), 0);
  EXPECT_GE(e.Get("quillet_render_duration_seconds_count"), 6);
  const double synced = e.Get("quillet_last_sync_timestamp_seconds{resource=\"app.toml\"}");
  EXPECT_NEAR(synced, static_cast<double>(time(nullptr)), 10);
  // Never synced: there all the same, at 0.
  EXPECT_EQ(e.Get("quillet_last_sync_timestamp_seconds{resource=\"checked.toml\"}"), 0) << last;
  EXPECT_EQ(e.types["quillet_render_duration_seconds"], "histogram");
  EXPECT_EQ(e.types["quillet_renders_total"], "counter");
  EXPECT_NE(last.find("quillet_build_info{version=\""), std::string::npos);

  // A change in the data is one more update.
  d.Data("app.yaml", "app:\n  name: changed\n");
  EXPECT_TRUE(
      Eventually([&] { return Scrape().Get(Renders("app.toml", "updated")) == 2; }, seconds(10)))
      << last;
  EXPECT_EQ(ReadFile(d.out("app.conf")), "name=changed\n");

  // A reload keeps the server and its counters.
  q->Signal(SIGHUP);
  ASSERT_TRUE(q->WaitForOutput("INFO Reloaded the configuration", seconds(10)));
  EXPECT_GE(Scrape().Get(Renders("app.toml", "updated")), 2) << last;
}

// A pass refused by an output guard counts as refused; a file put back
// after its reload failed counts as a rollback, by the outcome of the
// reload that followed.
TEST_F(MetricsTest, RefusalsAndRollbacksAreCounted) {
  Resource("guarded.toml", "guarded.conf", "max_shrink = \"0%\"\n");
  Resource("rolled.toml", "rolled.conf",
           "rollback_on_reload_failure = true\nreload_cmd = \"! grep -q name=bad " +
               d.out("rolled.conf") + "\"\n");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-interval=1"})));
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(d.out("rolled.conf")) == "name=shop\n"; }, seconds(15)));
  d.Data("app.yaml", "app:\n  name: badbad\n");  // longer: guarded.conf takes it
  ASSERT_TRUE(Eventually(
      [&] {
        return Scrape().Get(
                   "quillet_rollbacks_total{resource=\"rolled.toml\",outcome=\"success\"}") >= 1;
      },
      seconds(15)))
      << last << q->Stderr();
  EXPECT_EQ(ReadFile(d.out("rolled.conf")), "name=shop\n");
  d.Data("app.yaml", "app:\n  name: x\n");  // shorter: refused under max_shrink 0%
  EXPECT_TRUE(Eventually([&] { return Scrape().Get(Renders("guarded.toml", "refused")) >= 1; },
                         seconds(15)))
      << last << q->Stderr();
  EXPECT_EQ(ReadFile(d.out("guarded.conf")), "name=badbad\n");
  EXPECT_TRUE(std::isnan(Scrape().Get(Renders("guarded.toml", "failed")))) << last;
}

// Resource file names are whatever the file system holds: not UTF-8, a
// newline, control characters. The exposition stays valid, the name
// recognisable.
TEST_F(MetricsTest, AnyResourceFileNameGivesAValidExposition) {
  Resource("caf\xe9\nname\x01\x1b.toml", "odd.conf");
  Resource("plain.toml", "plain.conf");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-interval=1"})));
  const std::string odd = Renders("caf\xef\xbf\xbd\\nname\x01\x1b.toml", "updated");
  EXPECT_TRUE(Eventually([&] { return Scrape().Get(odd) == 1; }, seconds(15)))
      << last << q->Stderr();
  EXPECT_EQ(Scrape().Get(Renders("plain.toml", "updated")), 1) << last;
  EXPECT_EQ(ReadFile(d.out("odd.conf")), "name=shop\n");
  // Prometheus's own parser, when it is installed.
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    testsupport::RunOptions opts;
    opts.stdin_data = last;
    const auto r = testsupport::Run({"/usr/bin/promtool", "check", "metrics"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out << last;
  }
}

// The resource labels of every series in the exposition.
std::set<std::string> ResourceLabels(const Exposition& e) {
  std::set<std::string> out;
  for (const auto& [series, value] : e.samples) {
    const size_t at = series.find("resource=\"");
    if (at == std::string::npos) continue;
    const size_t from = at + 10;
    out.insert(series.substr(from, series.find('"', from) - from));
  }
  return out;
}

// A resource that is no longer loaded has no series left: polling learns the
// resources on every pass, watching (true) on a reload.
class MetricsModeTest : public MetricsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MetricsModeTest, SeriesOfResourcesNoLongerLoadedAreDropped) {
  const bool watch = GetParam();
  {
    Resource("stays.toml", "stays.conf", "reload_cmd = \"true\"\n");
    Resource("name-0.toml", "moved.conf", "reload_cmd = \"true\"\n");
    ASSERT_NO_FATAL_FAILURE(Start(d.Args({watch ? "-watch" : "-interval=1"})));
    std::string name = "name-0.toml";
    for (int i = 1; i <= 5; ++i) {
      const std::string next = "name-" + std::to_string(i) + ".toml";
      ASSERT_EQ(::rename((d.conf_d() + "/" + name).c_str(), (d.conf_d() + "/" + next).c_str()), 0);
      name = next;
      if (watch) q->Signal(SIGHUP);
      const std::set<std::string> want = {"stays.toml", name};
      ASSERT_TRUE(Eventually(
          [&] {
            const Exposition e = Scrape();
            return ResourceLabels(e) == want &&
                   e.Get("quillet_last_sync_timestamp_seconds{resource=\"" + name + "\"}") > 0;
          },
          seconds(15)))
          << last << q->Stderr();
    }
    const Exposition e = Scrape();
    EXPECT_EQ(e.Get("quillet_resources_loaded"), 2) << last;
    EXPECT_GE(e.Get(Renders("stays.toml", "unchanged")) + e.Get(Renders("stays.toml", "updated")),
              1)
        << last;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MetricsModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Watching" : "Polling"; });

// A resource that fails pass after pass holds readiness, named, once it has
// failed -ready-failures passes in a row, and its state says so.
TEST_F(MetricsTest, AResourceThatKeepsFailingHoldsReadiness) {
  Resource("ok.toml", "ok.conf");
  Resource("bad.toml", "bad.conf", "check_cmd = \"false\"\n");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-interval=1", "-ready-failures=2"})));
  // Present from the first scrape once the resources are loaded (the
  // endpoints answer before that, on a slow machine visibly so), whatever
  // has happened to them yet.
  ASSERT_TRUE(
      Eventually([&] { return Scrape().Get("quillet_resources_loaded") == 2; }, seconds(15)))
      << last;
  Exposition e = Scrape();
  for (const char* name : {"quillet_last_sync_timestamp_seconds", "quillet_resource_failing",
                           "quillet_resource_last_attempt_timestamp_seconds",
                           "quillet_resource_last_error_timestamp_seconds"}) {
    for (const char* res : {"ok.toml", "bad.toml"}) {
      EXPECT_FALSE(std::isnan(e.Get(std::string(name) + "{resource=\"" + res + "\"}")))
          << name << " " << res << "\n"
          << last;
    }
  }
  const std::string held = "503 not ready: resource \"bad.toml\" has failed its last 2 passes\n";
  EXPECT_TRUE(Eventually([&] { return Readiness() == held; }, seconds(15)))
      << Readiness() << q->Stderr();
  e = Scrape();
  EXPECT_EQ(e.Get("quillet_resource_failing{resource=\"bad.toml\"}"), 1) << last;
  EXPECT_EQ(e.Get("quillet_resource_failing{resource=\"ok.toml\"}"), 0) << last;
  EXPECT_EQ(e.Get("quillet_last_sync_timestamp_seconds{resource=\"bad.toml\"}"), 0) << last;
  EXPECT_EQ(e.Get("quillet_resource_last_error_timestamp_seconds{resource=\"ok.toml\"}"), 0)
      << last;
  const double now = static_cast<double>(time(nullptr));
  EXPECT_NEAR(e.Get("quillet_resource_last_error_timestamp_seconds{resource=\"bad.toml\"}"), now,
              10)
      << last;
  EXPECT_NEAR(e.Get("quillet_resource_last_attempt_timestamp_seconds{resource=\"ok.toml\"}"), now,
              10)
      << last;

  // Mended: ready again at its next pass.
  Resource("bad.toml", "bad.conf");
  EXPECT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
  EXPECT_EQ(Scrape().Get("quillet_resource_failing{resource=\"bad.toml\"}"), 0) << last;
}

// The daemon watching a real etcd that goes away: the broken watch stream
// makes it not ready at once, with the reason, and every attempt to open it
// again counts; back, it is ready again and follows changes.
TEST_F(MetricsTest, AnEtcdOutageIsSeenWhileItLasts) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/name", "shop"));
  Resource("app.toml", "app.conf");
  ASSERT_NO_FATAL_FAILURE(StartWatching("etcd", cluster.Endpoint(0)));
  ASSERT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
  const std::string errors = WatchErrors("etcd");
  Exposition e = Scrape();
  EXPECT_EQ(e.Get(errors), 0) << last;
  const double reconnects = e.Get("quillet_watch_reconnects_total");

  cluster.Stop(0);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        return Readiness() == "503 not ready: backend unreachable: its watch stream is down\n";
      },
      seconds(15)))
      << Readiness() << q->Stderr();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(took, 10) << "seconds until not ready";
  RecordProperty("seconds_until_not_ready", std::to_string(took));
  // Counted while the outage lasts, not once it is over.
  EXPECT_TRUE(Eventually(
      [&] {
        e = Scrape();
        return e.Get(errors) >= 2 && e.Get("quillet_watch_reconnects_total") >= reconnects + 2;
      },
      seconds(15)))
      << last;
  // Not ready all the while.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Status("/readyz"), 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(Status("/healthz"), 200);

  ASSERT_TRUE(cluster.Start(0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
  RecordProperty(
      "seconds_until_ready_again",
      std::to_string(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  ASSERT_TRUE(cluster.Put("/app/name", "back"));
  EXPECT_TRUE(Eventually([&] { return ReadFile(d.out("app.conf")) == "name=back\n"; }, seconds(15)))
      << q->Stderr();
}

// Drift repair: watching etcd with -resync, a destination edited by hand,
// or given another mode, is put back within the resync period, with a
// warning naming the resource and what differed, and counted; a
// destination nobody touched is left alone (not reloaded).
TEST_F(MetricsTest, ResyncRepairsDriftAndLeavesTheRestAlone) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/name", "shop"));
  const std::string app_reloads = d.path("app-reloads"), other_reloads = d.path("other-reloads");
  Resource("app.toml", "app.conf",
           "mode = \"0644\"\nreload_cmd = \"echo r >> " + app_reloads + "\"\n");
  Resource("other.toml", "other.conf", "reload_cmd = \"echo r >> " + other_reloads + "\"\n");
  ASSERT_NO_FATAL_FAILURE(Start({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
                                 "-config-file=" + d.path("none.toml"), "-backend=etcd",
                                 "-node=" + cluster.Endpoint(0), "-watch", "-resync=1s"}));
  const std::string app = d.out("app.conf");
  ASSERT_TRUE(Eventually([&] { return ReadFile(app) == "name=shop\n"; }, seconds(15)))
      << q->Stderr();
  ASSERT_TRUE(Eventually([&] { return ReadFile(other_reloads) == "r\n"; }, seconds(15)))
      << q->Stderr();
  const std::string repairs = "quillet_drift_repairs_total{resource=\"app.toml\"}";
  const std::string resyncs =
      "quillet_renders_total{resource=\"other.toml\",outcome=\"unchanged\"}";

  // The content, by hand.
  testsupport::WriteFile(app, "name=edited\n");
  const auto edited = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return ReadFile(app) == "name=shop\n"; }, seconds(10)))
      << q->Stderr();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - edited).count();
  EXPECT_LT(took, 5) << "seconds until repaired, with resync 1s";
  RecordProperty("seconds_until_repaired", std::to_string(took));
  EXPECT_TRUE(Eventually([&] { return Scrape().Get(repairs) == 1; }, seconds(5))) << last;
  EXPECT_NE(q->Stderr().find("Target config " + app +
                             " of resource app.toml differs from its last rendering although no "
                             "key changed (content): changed outside quillet, repairing it"),
            std::string::npos)
      << q->Stderr();

  // The mode.
  ::chmod(app.c_str(), 0600);
  ASSERT_TRUE(Eventually([&] { return Stat(app).perm == 0644u; }, seconds(10))) << q->Stderr();
  EXPECT_TRUE(Eventually([&] { return Scrape().Get(repairs) == 2; }, seconds(5))) << last;
  EXPECT_NE(q->Stderr().find("although no key changed (mode)"), std::string::npos) << q->Stderr();
  EXPECT_EQ(ReadFile(app_reloads), "r\nr\nr\n");  // the first install and both repairs

  // Meanwhile the untouched destination was re-rendered and left alone.
  EXPECT_TRUE(Eventually([&] { return Scrape().Get(resyncs) >= 3; }, seconds(10))) << last;
  EXPECT_EQ(ReadFile(other_reloads), "r\n");
  EXPECT_TRUE(std::isnan(Scrape().Get("quillet_drift_repairs_total{resource=\"other.toml\"}")))
      << last;

  // A change of a key is an update, not drift.
  ASSERT_TRUE(cluster.Put("/app/name", "new"));
  ASSERT_TRUE(Eventually([&] { return ReadFile(app) == "name=new\n"; }, seconds(10)))
      << q->Stderr();
  EXPECT_EQ(Scrape().Get(repairs), 2) << last;
}

// The daemon watching a real ZooKeeper that goes away: the client library
// reconnects by itself while the watches wait on, and its session events
// make the daemon not ready with the reason; back, ready again.
TEST_F(MetricsTest, AZooKeeperOutageIsSeenWhileItLasts) {
  testsupport::ZooKeeperServer zk;
  zk.Put("/app/name", "shop");
  Resource("app.toml", "app.conf");
  ASSERT_NO_FATAL_FAILURE(StartWatching("zookeeper", zk.address()));
  ASSERT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(20)))
      << Readiness() << q->Stderr();
  const std::string errors = WatchErrors("zookeeper");
  const double reconnects = Scrape().Get("quillet_watch_reconnects_total");
  zk.Stop();
  ASSERT_TRUE(Eventually(
      [&] {
        return Readiness() == "503 not ready: backend unreachable: its watch stream is down\n";
      },
      seconds(15)))
      << Readiness() << q->Stderr();
  const Exposition e = Scrape();
  EXPECT_GE(e.Get(errors), 1) << last;
  EXPECT_GE(e.Get("quillet_watch_reconnects_total"), reconnects + 1) << last;
  zk.Start();
  EXPECT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(30)))
      << Readiness() << q->Stderr();
  zk.Put("/app/name", "back");
  EXPECT_TRUE(Eventually([&] { return ReadFile(d.out("app.conf")) == "name=back\n"; }, seconds(20)))
      << q->Stderr();
}

// The daemon watching a real Redis that goes away: its subscription ends
// with the error, every attempt to subscribe again fails and counts, and the
// daemon is not ready until Redis is back.
TEST_F(MetricsTest, ARedisOutageIsSeenWhileItLasts) {
  testsupport::RedisServer redis;
  redis.Do({"SET", "/app/name", "shop"});
  Resource("app.toml", "app.conf");
  ASSERT_NO_FATAL_FAILURE(StartWatching("redis", redis.address()));
  ASSERT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
  const std::string errors = WatchErrors("redis");
  redis.Stop();
  ASSERT_TRUE(Eventually(
      [&] {
        return Readiness() == "503 not ready: backend unreachable: its last request failed\n";
      },
      seconds(15)))
      << Readiness() << q->Stderr();
  EXPECT_TRUE(Eventually(
      [&] {
        const Exposition e = Scrape();
        return e.Get(errors) >= 2 && e.Get("quillet_watch_reconnects_total") >= 2;
      },
      seconds(15)))
      << last;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Status("/readyz"), 503);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  redis.Start();
  EXPECT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
  redis.Do({"SET", "/app/name", "back"});
  EXPECT_TRUE(Eventually([&] { return ReadFile(d.out("app.conf")) == "name=back\n"; }, seconds(15)))
      << q->Stderr();  // The daemon ends before its Redis does: the server going away at the
  // end of the test would be one more outage, seen by the daemon as it ends.
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(seconds(10)), 0) << q->Stderr();
}

// The daemon watching an HTTP backend's double through a relay that is cut
// (the held wait dropped, new connections refused): not ready, every failed
// wait counted; mended, ready again and following changes.
TEST_F(MetricsTest, AnHttpBackendOutageIsSeenWhileItLasts) {
  testdoubles::ConsulDouble consul;
  consul.Put("app/name", "shop");
  testdoubles::RancherDouble rancher;
  rancher.SetDocument(R"({"app":{"name":"shop"}})");
  rancher.SetVersion("1");
  struct Case {
    const char* backend;
    std::string host;  // of the double
    std::function<void()> change;
  } cases[] = {
      {"consul", consul.hostPort(), [&] { consul.Put("app/name", "back"); }},
      {"rancher", rancher.hostPort(),
       [&] {
         rancher.SetDocument(R"({"app":{"name":"back"}})");
         rancher.SetVersion("2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    testsupport::TcpProxy relay(std::stoi(c.host.substr(c.host.rfind(':') + 1)));
    Resource("app.toml", "app-" + std::string(c.backend) + ".conf");
    testsupport::RunOptions env;
    env.unset_env = {"CONSUL_HTTP_TOKEN", "CONSUL_HTTP_ADDR"};
    ASSERT_NO_FATAL_FAILURE(StartWatching(c.backend, relay.address(), env));
    ASSERT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
        << Readiness() << q->Stderr();
    const std::string errors = WatchErrors(c.backend);
    relay.SetEnabled(false);
    ASSERT_TRUE(Eventually(
        [&] {
          return Readiness() == "503 not ready: backend unreachable: its last request failed\n";
        },
        seconds(15)))
        << Readiness() << q->Stderr();
    EXPECT_TRUE(Eventually([&] { return Scrape().Get(errors) >= 2; }, seconds(20))) << last;
    relay.SetEnabled(true);
    EXPECT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(30)))
        << Readiness() << q->Stderr();
    c.change();
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(d.out("app-" + std::string(c.backend) + ".conf")) == "name=back\n"; },
        seconds(15)))
        << q->Stderr();
    TearDown();
    q.reset();
  }
}

// Watching the file backend: its data going away makes the daemon not
// ready within seconds, for as long as it is away, with every failed watch
// counted; back, it is ready again.
TEST_F(MetricsTest, AFileBackendOutageIsSeenWhileItLasts) {
  Resource("app.toml", "app.conf");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-watch"})));
  ASSERT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
  const std::string errors = WatchErrors("file");
  const std::string moved = d.path("data-moved");
  ASSERT_EQ(::rename(d.data().c_str(), moved.c_str()), 0);
  ASSERT_TRUE(Eventually(
      [&] { return Readiness().rfind("503 not ready: backend unreachable", 0) == 0; }, seconds(10)))
      << Readiness() << q->Stderr();
  // Not ready all the while, the failures counted as they happen.
  const double before = Scrape().Get(errors);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Readiness().rfind("503 not ready: backend unreachable", 0), 0u) << Readiness();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(Scrape().Get(errors), before) << last;
  ASSERT_EQ(::rename(moved.c_str(), d.data().c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return Readiness() == "200 ready\n"; }, seconds(15)))
      << Readiness() << q->Stderr();
}

// A real Prometheus (when installed) scrapes the daemon: the target is up and
// the state of every resource is there from the first scrape.
TEST_F(MetricsTest, PrometheusScrapesEveryResourcesState) {
  const std::string prometheus = "/usr/bin/prometheus";
  if (::access(prometheus.c_str(), X_OK) != 0) {
    GTEST_SKIP() << prometheus << " is missing: install the Debian package prometheus "
                 << "(scripts/install-deps)";
  }
  Resource("ok.toml", "ok.conf");
  Resource("bad.toml", "bad.conf", "check_cmd = \"false\"\n");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-interval=1"})));
  testsupport::WriteFile(d.path("prometheus.yml"),
                         "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                         "scrape_configs:\n  - job_name: quillet\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:" +
                             std::to_string(port) + "']\n");
  const int web = testsupport::FreePort();
  testsupport::Subprocess prom({prometheus, "--config.file=" + d.path("prometheus.yml"),
                                "--storage.tsdb.path=" + d.path("tsdb"),
                                "--web.listen-address=127.0.0.1:" + std::to_string(web),
                                "--log.level=warn"});
  httplib::Client api("127.0.0.1", web);
  api.set_connection_timeout(2);
  api.set_read_timeout(5);
  // The value of every series of a query, by its resource label ("" when it
  // has none).
  auto query = [&](const std::string& q) {
    std::map<std::string, double> out;
    std::string encoded;
    for (unsigned char c : q) {
      static const char kHex[] = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    auto res = api.Get(("/api/v1/query?query=" + encoded).c_str());
    if (!res || res->status != 200) return out;
    const auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded() || doc.value("status", "") != "success") return out;
    for (const auto& r : doc["data"]["result"]) {
      const std::string resource = r["metric"].value("resource", "");
      const std::string value = r["value"][1];
      out[resource] = std::stod(value);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return query("up{job=\"quillet\"}")[""] == 1; }, seconds(60)))
      << prom.Stderr();
  // From the first scrape: every resource, synced or not.
  const auto first = query("quillet_last_sync_timestamp_seconds");
  EXPECT_EQ(first.size(), 2u) << prom.Stderr();
  EXPECT_EQ(first.count("bad.toml") ? first.at("bad.toml") : -1, 0);
  EXPECT_GT(first.count("ok.toml") ? first.at("ok.toml") : -1, 0);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto failing = query("quillet_resource_failing");
        return failing.size() == 2 && failing.count("bad.toml") && failing.at("bad.toml") == 1 &&
               failing.count("ok.toml") && failing.at("ok.toml") == 0;
      },
      seconds(30)));
  // The documented staleness alert fires for the resource that never synced.
  const auto stale = query("time() - quillet_last_sync_timestamp_seconds > 3600");
  EXPECT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale.count("bad.toml"), 1u);
  prom.Signal(SIGTERM);
  EXPECT_EQ(prom.Wait(seconds(20)), 0) << prom.Stderr();
}

TEST_F(MetricsTest, HealthReadinessAndRouting) {
  // The first pass takes a while (a slow check), so readiness is seen to
  // wait for it.
  Resource("slow.toml", "slow.conf", "check_cmd = \"sleep 2\"\n");
  ASSERT_NO_FATAL_FAILURE(Start(d.Args({"-interval=1"})));
  EXPECT_EQ(Status("/healthz"), 200);
  EXPECT_EQ(Status("/readyz"), 503);
  ASSERT_TRUE(Eventually([&] { return Status("/readyz") == 200; }, seconds(15))) << q->Stderr();
  EXPECT_EQ(ReadFile(d.out("slow.conf")), "name=shop\n");

  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/nope", 404},     {"GET", "/metrics/x", 404},  {"POST", "/metrics", 405},
      {"PUT", "/readyz", 405},   {"DELETE", "/healthz", 405}, {"POST", "/elsewhere", 404},
      {"HEAD", "/healthz", 200},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client->send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
  }

  // The backend goes away (the data directory disappears): not ready, but
  // healthy; back again: ready.
  const std::string moved = d.path("data-moved");
  ASSERT_EQ(::rename(d.data().c_str(), moved.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return Status("/readyz") == 503; }, seconds(10))) << q->Stderr();
  EXPECT_EQ(Status("/healthz"), 200);
  EXPECT_GE(
      Scrape().Get("quillet_backend_request_errors_total{backend=\"file\",operation=\"get\"}"), 1);
  ASSERT_EQ(::rename(moved.c_str(), d.data().c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return Status("/readyz") == 200; }, seconds(10))) << q->Stderr();
}

TEST_F(MetricsTest, WatchingCountsReconnectsAndIsReadyOnceConnected) {
  Resource("app.toml", "app.conf");
  // The data file's directory is missing, so no watch can be set up.
  const std::string dir = d.path("later");
  ASSERT_NO_FATAL_FAILURE(Start({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
                                 "-config-file=" + d.path("none.toml"), "-backend=file",
                                 "-file=" + dir + "/app.yaml", "-watch"}));
  // Every wait fails while the data is missing: retried, never ready.
  EXPECT_TRUE(
      Eventually([&] { return Scrape().Get("quillet_watch_reconnects_total") >= 1; }, seconds(10)))
      << last << q->Stderr();
  EXPECT_EQ(Status("/readyz"), 503);
  EXPECT_GE(
      Scrape().Get("quillet_backend_request_errors_total{backend=\"file\",operation=\"watch\"}"),
      1);
  // The directory alone is not the data: still failing.
  testsupport::MakeDirs(dir);
  const double errors =
      Scrape().Get("quillet_backend_request_errors_total{backend=\"file\",operation=\"watch\"}");
  EXPECT_TRUE(Eventually(
      [&] {
        return Scrape().Get(
                   "quillet_backend_request_errors_total{backend=\"file\",operation=\"watch\"}") >
               errors;
      },
      seconds(10)))
      << last;
  EXPECT_EQ(Status("/readyz"), 503);
  testsupport::WriteFile(dir + "/app.yaml", "app:\n  name: back\n");
  EXPECT_TRUE(Eventually([&] { return Status("/readyz") == 200; }, seconds(15))) << q->Stderr();
  EXPECT_TRUE(Eventually([&] { return ReadFile(d.out("app.conf")) == "name=back\n"; }, seconds(10)))
      << q->Stderr();
}

TEST_F(MetricsTest, BadAddressesFailAtStartUp) {
  struct Case {
    std::string arg, message;
  } cases[] = {
      {"-metrics-addr=nowhere",
       "FATAL invalid metrics address \"nowhere\": missing port (HOST:PORT)"},
      {"-metrics-addr=127.0.0.1:http",
       "FATAL invalid metrics address \"127.0.0.1:http\": invalid port"},
      {"-ready-failures=-1", "FATAL invalid ready-failures -1: must be 0 (off) or more"},
  };
  for (const auto& c : cases) {
    auto r = d.Once({c.arg});
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A port another socket listens on.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);
  auto r = d.Once({"-metrics-addr=127.0.0.1:" + std::to_string(taken)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Cannot serve metrics: cannot listen on 127.0.0.1:" + std::to_string(taken)),
            std::string::npos)
      << r.err;
  ::close(other);
}

TEST_F(MetricsTest, TheExecChildHoldsReadinessUntilItStartsAndIsCounted) {
  // No value yet: the first pass fails and the child waits.
  d.Data("app.yaml", "other: 1\n");
  Resource("a.toml", "a.conf");
  const std::string log = d.path("child.log");
  Start({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
         "-config-file=" + d.path("none.toml"), "-backend=file", "-file=" + d.data(), "-watch",
         "-exec", "exec " + testsupport::BinPath("exec_child") + " " + log});
  ASSERT_TRUE(q->WaitForOutput("exec: not starting", seconds(10))) << q->Stderr();
  EXPECT_EQ(Readiness(), "503 not ready: the exec command has not started\n");
  EXPECT_EQ(Scrape().Get("quillet_exec_running"), 0) << last;

  d.Data("app.yaml", "app:\n  name: shop\n");
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("start pid=") != std::string::npos; },
                         seconds(10)))
      << q->Stderr();
  EXPECT_TRUE(Eventually([&] { return Readiness().rfind("200 ", 0) == 0; }, seconds(5)))
      << Readiness();
  d.Data("app.yaml", "app:\n  name: shop2\n");
  ASSERT_TRUE(
      Eventually([&] { return Scrape().Get("quillet_exec_signals_total{signal=\"SIGHUP\"}") == 1; },
                 seconds(10)))
      << last;
  const Exposition e = Scrape();
  EXPECT_EQ(e.Get("quillet_exec_running"), 1) << last;
  EXPECT_EQ(e.Get("quillet_exec_restarts_total"), 0) << last;
  EXPECT_EQ(e.types.at("quillet_exec_signals_total"), "counter");
}

}  // namespace
}  // namespace quillet_e2e
