#include "kivserver_double.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <thread>

namespace kivdouble {
namespace {

using json = nlohmann::json;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void replyText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void fail(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, {{"error", message}});
}

// The job whose number the path holds (its first ten digits), or end()
// after answering 404.
template <typename Jobs>
typename Jobs::iterator findJob(Jobs& jobs, const httplib::Request& req, httplib::Response& res) {
  const auto id = static_cast<uint32_t>(std::stoull(req.matches[1].str().substr(0, 10)));
  auto it = jobs.find(id);
  if (it == jobs.end()) fail(res, 404, "job " + std::to_string(id) + " does not exist");
  return it;
}

// Removes name from a map of named things and answers 204, or 404 naming
// the kind ("repository", "service") when there is no such thing.
template <typename Map>
void removeNamed(Map& map, const std::string& kind, const std::string& name,
                 httplib::Response& res) {
  if (map.erase(name) == 0) {
    fail(res, 404, kind + " \"" + name + "\" does not exist");
    return;
  }
  res.status = 204;
}

std::string newToken() {
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof(bytes));
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 15]);
  }
  return token;
}

bool decodeBasic(const std::string& header, std::string& user, std::string& password) {
  const std::string prefix = "Basic ";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string encoded = header.substr(prefix.size());
  std::string decoded(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  while (pad < 2 && pad < encoded.size() && encoded[encoded.size() - 1 - pad] == '=') ++pad;
  decoded.resize(static_cast<size_t>(n) - pad);
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

bool readPairs(const json& body, const char* field,
               std::vector<std::pair<std::string, std::string>>& out) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json& pair : *it) {
    if (!pair.is_object() || !pair.contains("name") || !pair["name"].is_string() ||
        !pair.contains("value") || !pair["value"].is_string()) {
      return false;
    }
    out.emplace_back(pair["name"].get<std::string>(), pair["value"].get<std::string>());
  }
  return true;
}

std::string joinPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += ";";
    out += name + "=" + value;
  }
  return out;
}

// A JSON object body, or an error answer.
bool objectBody(const httplib::Request& req, httplib::Response& res, json& body) {
  body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail(res, 400, "the request body must be a JSON object");
    return false;
  }
  return true;
}

bool textField(const json& body, const char* name, std::string& out, httplib::Response& res,
               bool required) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) {
      fail(res, 400, std::string("\"") + name + "\" is missing");
      return false;
    }
    out.clear();
    return true;
  }
  if (!it->is_string()) {
    fail(res, 400, std::string("\"") + name + "\" must be a text");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

KIVServerDouble::KIVServerDouble() = default;

void KIVServerDouble::addUser(const std::string& name, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  users_[name] = password;
}

void KIVServerDouble::setJobRuntime(std::chrono::milliseconds runtime) {
  std::lock_guard<std::mutex> lock(mu_);
  jobRuntime_ = runtime;
}

void KIVServerDouble::setHostile(Hostile mode, size_t depth) {
  std::lock_guard<std::mutex> lock(mu_);
  hostile_ = mode;
  hostileDepth_ = depth;
}

std::string KIVServerDouble::deepArray() const {
  return std::string(hostileDepth_, '[') + std::string(hostileDepth_, ']');
}

void KIVServerDouble::dropSessions() {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.clear();
}

void KIVServerDouble::abortAllJobs() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    it = now < it->second.finishes ? jobs_.erase(it) : std::next(it);
  }
  jobsChanged_.notify_all();
}

int KIVServerDouble::loginCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}

json KIVServerDouble::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"logins", logins_},
          {"failedLogins", failedLogins_},
          {"logouts", logouts_},
          {"injectedHeaders", injectedHeaders_},
          {"openSessions", sessions_.size()},
          {"requests", requests_}};
}

bool KIVServerDouble::loadSeed(const json& seed, std::string& error) {
  if (!seed.is_object()) {
    error = "the seed must be a JSON object";
    return false;
  }
  // Build the new state aside, so a bad seed changes nothing.
  std::map<std::string, std::string> users;
  std::map<std::string, Repository> repositories;
  std::map<std::string, Service> services;
  auto text = [](const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const json& user : seed.value("users", json::array())) {
    if (!user.is_object() || text(user, "name").empty()) {
      error = "every user needs a \"name\"";
      return false;
    }
    users[text(user, "name")] = text(user, "password");
  }
  for (const json& repo : seed.value("repositories", json::array())) {
    if (!repo.is_object() || text(repo, "name").empty()) {
      error = "every repository needs a \"name\"";
      return false;
    }
    Repository& r = repositories[text(repo, "name")];
    r.description = text(repo, "description");
    for (const json& item : repo.value("items", json::array())) {
      if (item.is_string()) r.items[item.get<std::string>()];
    }
  }
  for (const json& svc : seed.value("services", json::array())) {
    if (!svc.is_object() || text(svc, "name").empty()) {
      error = "every service needs a \"name\"";
      return false;
    }
    services[text(svc, "name")] = {text(svc, "displayName"), text(svc, "urlPattern"),
                                   text(svc, "description")};
  }
  for (const json& ws : seed.value("workspaces", json::array())) {
    std::string repo = ws.is_object() ? text(ws, "repository") : "";
    if (repositories.count(repo) == 0 || text(ws, "name").empty()) {
      error = "every workspace needs a \"name\" and a known \"repository\"";
      return false;
    }
    Item& item = repositories[repo].items[text(ws, "name")];
    item.title = text(ws, "title");
    item.description = text(ws, "description");
    for (const json& name : ws.value("services", json::array())) {
      if (name.is_string()) item.services.insert(name.get<std::string>());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, password] : users) users_[name] = password;
  for (auto& [name, repo] : repositories) repositories_[name] = repo;
  for (auto& [name, svc] : services) services_[name] = svc;
  if (seed.contains("nextJobId") && seed["nextJobId"].is_number_unsigned()) {
    nextJobId_ = seed["nextJobId"].get<uint32_t>();
  }
  if (seed.contains("jobRuntimeMs") && seed["jobRuntimeMs"].is_number_unsigned()) {
    jobRuntime_ = std::chrono::milliseconds(seed["jobRuntimeMs"].get<uint64_t>());
  }
  return true;
}

void KIVServerDouble::loadSample() {
  std::string error;
  loadSeed(json::parse(R"({
    "repositories": [
      {"name": "Samples", "description": "Sample workspaces shipped with the server",
       "items": ["dates.kds", "upper.kvx"]},
      {"name": "Finance", "description": "Monthly statements"}
    ],
    "services": [
      {"name": "pdfrender", "displayName": "PDF Renderer", "urlPattern": "/render/pdf/*",
       "description": "Renders documents to PDF"},
      {"name": "archive", "displayName": "Archiver", "urlPattern": "/archive/*",
       "description": "Stores results in the archive"}
    ],
    "workspaces": [
      {"repository": "Samples", "name": "austin.kvw", "title": "Austin",
       "description": "City of Austin sample", "services": ["pdfrender", "archive"]},
      {"repository": "Samples", "name": "reader.kvw", "title": "Reader",
       "description": "Reads input files"},
      {"repository": "Finance", "name": "statements.kvw", "title": "Statements",
       "description": "Builds the monthly statements", "services": ["archive"]}
    ],
    "nextJobId": 17
  })"),
           error);
}

httplib::Server::Handler KIVServerDouble::authorised(const std::string& route, Handler handler) {
  return [this, route, handler](const httplib::Request& req, httplib::Response& res) {
    std::string user;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_[req.method + " " + route];
      if (req.has_header("X-Injected")) ++injectedHeaders_;
      const std::string header = req.get_header_value("Authorization");
      const std::string prefix = "Bearer ";
      if (header.compare(0, prefix.size(), prefix) == 0) {
        auto it = sessions_.find(header.substr(prefix.size()));
        if (it != sessions_.end()) user = it->second;
      }
    }
    if (user.empty()) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"KIV Server\"");
      fail(res, 401, "log in first: the session is missing or has ended");
      return;
    }
    (this->*handler)(req, res, user);
  };
}

void KIVServerDouble::install(httplib::Server& server) {
  const std::string api = "/api/v1";
  server.Post(api + "/sessions",
              [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
  server.Delete(api + "/sessions/current",
                authorised("/sessions/current", &KIVServerDouble::logout));
  server.Get(api + "/build", authorised("/build", &KIVServerDouble::build));
  server.Get(api + "/repositories",
             authorised("/repositories", &KIVServerDouble::listRepositories));
  server.Post(api + "/repositories", authorised("/repositories", &KIVServerDouble::addRepository));
  server.Delete(api + R"(/repositories/([^/]+)/items/([^/]+))",
                authorised("/repositories/{name}/items/{item}", &KIVServerDouble::removeItem));
  server.Delete(api + R"(/repositories/([^/]+))",
                authorised("/repositories/{name}", &KIVServerDouble::removeRepository));
  server.Get(api + "/services", authorised("/services", &KIVServerDouble::listServices));
  server.Post(api + "/services", authorised("/services", &KIVServerDouble::addService));
  server.Put(api + R"(/services/([^/]+))",
             authorised("/services/{name}", &KIVServerDouble::updateService));
  server.Delete(api + R"(/services/([^/]+))",
                authorised("/services/{name}", &KIVServerDouble::removeService));
  server.Get(api + "/workspaces", authorised("/workspaces", &KIVServerDouble::listWorkspaces));
  server.Post(api + "/jobs", authorised("/jobs", &KIVServerDouble::submitJob));
  server.Get(api + R"(/jobs/([0-9]+))", authorised("/jobs/{id}", &KIVServerDouble::getJob));
  server.Delete(api + R"(/jobs/([0-9]+))", authorised("/jobs/{id}", &KIVServerDouble::abortJob));
  server.Get("/_double/stats",
             [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, stats()); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      fail(res, res.status, res.status == 404 ? "no such resource" : "the request was refused");
    }
  });
}

void KIVServerDouble::login(const httplib::Request& req, httplib::Response& res) {
  std::string user, password;
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_["POST /sessions"];
  if (!decodeBasic(req.get_header_value("Authorization"), user, password)) {
    ++failedLogins_;
    res.set_header("WWW-Authenticate", "Basic realm=\"KIV Server\"");
    fail(res, 401, "log in with a user name and password");
    return;
  }
  auto it = users_.find(user);
  if (it == users_.end() || it->second != password) {
    ++failedLogins_;
    res.set_header("WWW-Authenticate", "Basic realm=\"KIV Server\"");
    fail(res, 401, "invalid user name or password");
    return;
  }
  ++logins_;
  if (hostile_ == Hostile::kDeepToken) {
    replyText(res, 201, "{\"token\":" + deepArray() + ",\"user\":\"" + user + "\"}");
    return;
  }
  std::string token = hostile_ == Hostile::kControlToken ? kControlTokenText : newToken();
  sessions_[token] = user;
  // What a client that sends the token as it came would put in its header.
  if (hostile_ == Hostile::kControlToken) sessions_["abc"] = user;
  reply(res, 201, {{"token", token}, {"user", user}});
}

void KIVServerDouble::logout(const httplib::Request& req, httplib::Response& res,
                             const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(req.get_header_value("Authorization").substr(7));
  ++logouts_;
  res.status = 204;
}

void KIVServerDouble::build(const httplib::Request&, httplib::Response& res, const std::string&) {
  reply(res, 200, {{"build", "20250101"}, {"buildNumber", 4711}});
}

void KIVServerDouble::listRepositories(const httplib::Request&, httplib::Response& res,
                                       const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hostile_ == Hostile::kDeepCell) {
    std::string list;
    for (const auto& entry : repositories_) {
      list += (list.empty() ? "" : ",") + json{{"name", entry.first}}.dump();
      list.insert(list.size() - 1, ",\"description\":" + deepArray());
    }
    replyText(res, 200, "{\"repositories\":[" + list + "]}");
    return;
  }
  json list = json::array();
  for (const auto& [name, repo] : repositories_) {
    list.push_back({{"name", name}, {"description", repo.description}});
  }
  reply(res, 200, {{"repositories", list}});
}

void KIVServerDouble::addRepository(const httplib::Request& req, httplib::Response& res,
                                    const std::string&) {
  json body;
  std::string name, description;
  if (!objectBody(req, res, body) || !textField(body, "name", name, res, true) ||
      !textField(body, "description", description, res, false)) {
    return;
  }
  if (name.empty() || name.find('/') != std::string::npos) {
    fail(res, 400, "a repository name must not be empty or hold \"/\"");
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (repositories_.count(name) != 0) {
    fail(res, 409, "repository \"" + name + "\" already exists");
    return;
  }
  repositories_[name].description = description;
  reply(res, 201, {{"name", name}, {"description", description}});
}

void KIVServerDouble::removeRepository(const httplib::Request& req, httplib::Response& res,
                                       const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  removeNamed(repositories_, "repository", req.matches[1], res);
}

void KIVServerDouble::removeItem(const httplib::Request& req, httplib::Response& res,
                                 const std::string&) {
  std::string repo = req.matches[1];
  std::string item = req.matches[2];
  std::lock_guard<std::mutex> lock(mu_);
  auto it = repositories_.find(repo);
  if (it == repositories_.end()) {
    fail(res, 404, "repository \"" + repo + "\" does not exist");
    return;
  }
  if (it->second.items.erase(item) == 0) {
    fail(res, 404, "\"" + item + "\" does not exist in repository \"" + repo + "\"");
    return;
  }
  res.status = 204;
}

void KIVServerDouble::listServices(const httplib::Request&, httplib::Response& res,
                                   const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hostile_ == Hostile::kDeepError) {
    replyText(res, 503, "{\"error\":" + deepArray() + "}");
    return;
  }
  json list = json::array();
  for (const auto& [name, svc] : services_) {
    list.push_back({{"name", name},
                    {"displayName", svc.displayName},
                    {"urlPattern", svc.urlPattern},
                    {"description", svc.description}});
  }
  reply(res, 200, {{"services", list}});
}

void KIVServerDouble::addService(const httplib::Request& req, httplib::Response& res,
                                 const std::string&) {
  json body;
  std::string name;
  Service svc;
  if (!objectBody(req, res, body) || !textField(body, "name", name, res, true) ||
      !textField(body, "displayName", svc.displayName, res, false) ||
      !textField(body, "urlPattern", svc.urlPattern, res, false) ||
      !textField(body, "description", svc.description, res, false)) {
    return;
  }
  if (name.empty() || name.find('/') != std::string::npos) {
    fail(res, 400, "a service name must not be empty or hold \"/\"");
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (services_.count(name) != 0) {
    fail(res, 409, "service \"" + name + "\" already exists");
    return;
  }
  services_[name] = svc;
  reply(res, 201,
        {{"name", name},
         {"displayName", svc.displayName},
         {"urlPattern", svc.urlPattern},
         {"description", svc.description}});
}

void KIVServerDouble::updateService(const httplib::Request& req, httplib::Response& res,
                                    const std::string&) {
  std::string name = req.matches[1];
  json body;
  Service svc;
  if (!objectBody(req, res, body) || !textField(body, "displayName", svc.displayName, res, false) ||
      !textField(body, "urlPattern", svc.urlPattern, res, false) ||
      !textField(body, "description", svc.description, res, false)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    fail(res, 404, "service \"" + name + "\" does not exist");
    return;
  }
  it->second = svc;
  reply(res, 200,
        {{"name", name},
         {"displayName", svc.displayName},
         {"urlPattern", svc.urlPattern},
         {"description", svc.description}});
}

void KIVServerDouble::removeService(const httplib::Request& req, httplib::Response& res,
                                    const std::string&) {
  // Workspaces keep their registrations of a removed service; listings by
  // service then show it without a URL pattern.
  std::lock_guard<std::mutex> lock(mu_);
  removeNamed(services_, "service", req.matches[1], res);
}

void KIVServerDouble::listWorkspaces(const httplib::Request& req, httplib::Response& res,
                                     const std::string&) {
  bool withServices = req.get_param_value("withServices") == "true";
  std::lock_guard<std::mutex> lock(mu_);
  json list = json::array();
  for (const auto& [repoName, repo] : repositories_) {
    for (const auto& [itemName, item] : repo.items) {
      if (!endsWith(itemName, ".kvw")) continue;
      json entry = {{"repository", repoName},
                    {"name", itemName},
                    {"title", item.title},
                    {"description", item.description}};
      if (withServices) entry["services"] = item.services;
      list.push_back(entry);
    }
  }
  reply(res, 200, {{"workspaces", list}});
}

json KIVServerDouble::jobResult(uint32_t id, const Job& job) const {
  return {{"JobId", std::to_string(id)},
          {"Repository", job.repository},
          {"Workspace", job.workspace},
          {"Status", "Succeeded"},
          {"PublishedParameters", joinPairs(job.published)},
          {"KIVDirectives", joinPairs(job.kiv)},
          {"TMDirectives", joinPairs(job.tm)}};
}

void KIVServerDouble::submitJob(const httplib::Request& req, httplib::Response& res,
                                const std::string&) {
  json body;
  Job job;
  if (!objectBody(req, res, body) || !textField(body, "repository", job.repository, res, false) ||
      !textField(body, "workspace", job.workspace, res, false)) {
    return;
  }
  if (!readPairs(body, "publishedParameters", job.published) ||
      !readPairs(body, "kivDirectives", job.kiv) || !readPairs(body, "tmDirectives", job.tm) ||
      !readPairs(body, "options", job.options)) {
    fail(res, 400, "parameter lists must be arrays of {\"name\", \"value\"} texts");
    return;
  }
  if (job.repository.empty() || job.workspace.empty()) {
    fail(res, 400, "a job needs a repository and a workspace name");
    return;
  }
  bool wait = req.get_param_value("wait") == "true";
  uint32_t id;
  std::chrono::steady_clock::time_point finishes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto repo = repositories_.find(job.repository);
    if (repo == repositories_.end() || repo->second.items.count(job.workspace) == 0 ||
        !endsWith(job.workspace, ".kvw")) {
      fail(res, 404, "workspace \"" + job.repository + "/" + job.workspace + "\" does not exist");
      return;
    }
    id = nextJobId_++;
    job.finishes = finishes = std::chrono::steady_clock::now() + jobRuntime_;
    jobs_[id] = job;
  }
  if (!wait) {
    reply(res, 202, {{"jobId", id}, {"state", "queued"}});
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  jobsChanged_.wait_until(lock, finishes, [&] { return jobs_.count(id) == 0; });
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    reply(res, 200, {{"jobId", id}, {"state", "aborted"}, {"result", json::object()}});
    return;
  }
  replyJob(res, id, it->second);
}

void KIVServerDouble::replyJob(httplib::Response& res, uint32_t id, const Job& job) const {
  if (hostile_ != Hostile::kDeepResult) {
    reply(res, 200, {{"jobId", id}, {"state", "succeeded"}, {"result", jobResult(id, job)}});
    return;
  }
  std::string result;
  const json values = jobResult(id, job);
  for (const auto& entry : values.items()) {
    result += (result.empty() ? "" : ",") + json(entry.key()).dump() + ":" + deepArray();
  }
  replyText(
      res, 200,
      "{\"jobId\":" + std::to_string(id) + ",\"state\":\"succeeded\",\"result\":{" + result + "}}");
}

void KIVServerDouble::getJob(const httplib::Request& req, httplib::Response& res,
                             const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = findJob(jobs_, req, res);
  if (it == jobs_.end()) return;
  const uint32_t id = it->first;
  if (std::chrono::steady_clock::now() < it->second.finishes) {
    fail(res, 409, "job " + std::to_string(id) + " has not finished yet (running)");
    return;
  }
  replyJob(res, id, it->second);
}

void KIVServerDouble::abortJob(const httplib::Request& req, httplib::Response& res,
                               const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = findJob(jobs_, req, res);
  if (it == jobs_.end()) return;
  const uint32_t id = it->first;
  if (std::chrono::steady_clock::now() >= it->second.finishes) {
    fail(res, 409, "job " + std::to_string(id) + " has already finished");
    return;
  }
  jobs_.erase(it);
  jobsChanged_.notify_all();
  res.status = 204;
}

}  // namespace kivdouble
