// KIVServerDouble: an in-memory KIV Server that speaks the console's REST
// protocol (docs/kiv-rest-protocol.md), for tests and demonstrations.
//
// It holds users, login sessions, repositories with their items
// (workspaces ".kvw", custom formats ".kds", custom transformers ".kvx"),
// services, the registrations of workspaces with services, and jobs. A job
// runs for a configurable time after it is submitted and then succeeds with
// a result map that echoes what it was given, in the order given. install()
// adds the routes to a cpp-httplib server; the double may then serve any
// number of threads, since one lock guards all of its state.
//
// Besides the protocol it answers GET /_double/stats (no login) with
// counters that tests read: logins, logouts and requests per route.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace kivdouble {

class KIVServerDouble {
 public:
  KIVServerDouble();

  // Adds the protocol's routes to `server`.
  void install(httplib::Server& server);

  // State set-up. Seed documents have the form described in the protocol
  // document's "Test double" section; loadSeed returns false (and changes
  // nothing) for a document of another form.
  bool loadSeed(const nlohmann::json& seed, std::string& error);
  void loadSample();
  void addUser(const std::string& name, const std::string& password);
  void setJobRuntime(std::chrono::milliseconds runtime);
  // Forgets every login session, as a restarted server would.
  void dropSessions();
  // Aborts every job that has not finished; requests waiting for one of
  // them get its answer at once. Call it before the server stops, so that
  // no waiting request holds the stop up.
  void abortAllJobs();

  // Hostile answers, for tests of what a client does with them. Each mode
  // changes one kind of answer; the rest of the protocol stays as it is.
  enum class Hostile {
    kNone,
    kDeepToken,     // the login's token is an array nested `depth` levels
    kDeepCell,      // the repository list's descriptions are such arrays
    kDeepResult,    // every job result value is such an array
    kDeepError,     // a failed answer's "error" is such an array (GET /services gives 503)
    kControlToken,  // the login's token holds a line end and a header line
  };
  void setHostile(Hostile mode, size_t depth = 100000);
  // The token that kControlToken hands out.
  static constexpr char kControlTokenText[] = "abc\r\nX-Injected: yes";

  // Counters, as served by GET /_double/stats.
  nlohmann::json stats() const;
  int loginCount() const;

 private:
  struct Item {
    std::string title;
    std::string description;
    std::set<std::string> services;  // registrations, for workspaces
  };
  struct Repository {
    std::string description;
    std::map<std::string, Item> items;
  };
  struct Service {
    std::string displayName;
    std::string urlPattern;
    std::string description;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Job {
    std::string repository;
    std::string workspace;
    Pairs published, kiv, tm, options;
    std::chrono::steady_clock::time_point finishes;
  };

  using Handler = void (KIVServerDouble::*)(const httplib::Request&, httplib::Response&,
                                            const std::string& user);
  // Wraps a handler with the session check and the request counter.
  httplib::Server::Handler authorised(const std::string& route, Handler handler);

  void login(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void build(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void listRepositories(const httplib::Request& req, httplib::Response& res,
                        const std::string& user);
  void addRepository(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void removeRepository(const httplib::Request& req, httplib::Response& res,
                        const std::string& user);
  void removeItem(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void listServices(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void addService(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void updateService(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void removeService(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void listWorkspaces(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void submitJob(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void getJob(const httplib::Request& req, httplib::Response& res, const std::string& user);
  void abortJob(const httplib::Request& req, httplib::Response& res, const std::string& user);

  nlohmann::json jobResult(uint32_t id, const Job& job) const;
  // Answers a finished job: its id, state and result (mu_ held).
  void replyJob(httplib::Response& res, uint32_t id, const Job& job) const;
  // `depth` opening brackets, then as many closing ones.
  std::string deepArray() const;

  mutable std::mutex mu_;
  std::condition_variable jobsChanged_;          // a job was aborted
  std::map<std::string, std::string> users_;     // name -> password
  std::map<std::string, std::string> sessions_;  // token -> user name
  std::map<std::string, Repository> repositories_;
  std::map<std::string, Service> services_;
  std::map<uint32_t, Job> jobs_;
  uint32_t nextJobId_ = 1;
  std::chrono::milliseconds jobRuntime_{0};
  int logins_ = 0;
  int failedLogins_ = 0;
  int logouts_ = 0;
  int injectedHeaders_ = 0;  // requests that carried an X-Injected header
  Hostile hostile_ = Hostile::kNone;
  size_t hostileDepth_ = 0;
  std::map<std::string, int> requests_;  // "METHOD route" -> count
};

}  // namespace kivdouble
