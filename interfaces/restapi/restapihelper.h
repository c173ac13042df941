// RestApiHelper: the client of the KIV Server's REST interface (protocol:
// docs/kiv-rest-protocol.md).
//
// One helper talks to one server as one user. setConnectionInfo names the
// server (host, host:port or an http(s) URL; https when no scheme is given)
// and the credentials. The first request logs in: the user name and password
// go to the server once, in a Basic Authorization header of the login
// request, and every later request carries the session token that the
// server returned, as a Bearer Authorization header. When the server no
// longer knows the token (401), the helper logs in again once and repeats
// the request. The destructor ends the server session.
//
// HTTPS certificates and host names are verified, against the system's
// certificate authorities or the PEM file named by the environment variable
// KIVSERVERCONSOLE_CA_FILE. Redirects are not followed, and only http and
// https are spoken. Neither the password nor the token is ever logged or
// put into an error text.
//
// Each request returns a KIVServerRestConnection::Response; the caller
// compares its status with the request's one success value and shows
// getErrorMessage() otherwise. An answer that does not have the documented
// form is reported as status 0 with a transport error.
//
// A helper is used from one thread at a time.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ilogfile.h"
#include "kivserverinfo.h"
#include "kivserverrestconnection.h"

class RestApiHelper {
 public:
  using NameValueList = std::vector<std::pair<std::string, std::string>>;
  using ResultMap = std::map<std::string, std::string>;
  using Response = KIVServerRestConnection::Response;

  // `log` receives one debug line per request (method, path, status); it
  // must outlive the helper.
  explicit RestApiHelper(ILogFile& log);
  ~RestApiHelper();
  RestApiHelper(const RestApiHelper&) = delete;
  RestApiHelper& operator=(const RestApiHelper&) = delete;

  void setConnectionInfo(const std::string& host, const std::string& user,
                         const std::string& password);

  // The normalised form of a host: "scheme://host[:port][/path]" with the
  // scheme and host in lower case, no default port, no trailing "/". The
  // empty text for an empty host.
  static std::string cleanUpHost(const std::string& host);

  // One line for the user: what went wrong with a failed request. The
  // status comes with its registered reason phrase, or with the one of the
  // server's status line when the status is not registered.
  static std::string getErrorMessage(const Response& response);

  // Names a flag that a signal handler may raise (non-zero) to interrupt the
  // helpers of this process: a request in progress ends within about a
  // second as a status-0 response saying it was interrupted, and no later
  // request starts, but the logout of a destroyed helper is still made, with
  // a short time-out. Null (the default) turns this off. The flag must live
  // as long as any helper.
  static void setInterruptFlag(const volatile std::sig_atomic_t* flag);

  // GET build: the server's build text and number. 200.
  Response buildString(std::string& build, uint32_t& buildNumber);
  // POST jobs: queue a job. 202.
  Response submitJob(const std::string& repository, const std::string& workspace,
                     const NameValueList& publishedParams, const NameValueList& kivDirectives,
                     const NameValueList& tmDirectives, const NameValueList& options,
                     uint32_t& jobId);
  // POST jobs?wait=true: run a job to its end. 200.
  Response transactJob(const std::string& repository, const std::string& workspace,
                       const NameValueList& publishedParams, const NameValueList& kivDirectives,
                       const NameValueList& tmDirectives, const NameValueList& options,
                       uint32_t& jobId, ResultMap& result, bool& finished, bool& succeeded);
  // GET jobs/{id}: a finished job's result. 200.
  Response jobStatus(uint32_t jobId, ResultMap& result, bool& finished, bool& succeeded,
                     bool& aborted);
  // DELETE jobs/{id}: abort a job. 204.
  Response abortJob(uint32_t jobId);

  Response repositories(std::vector<RepositoryInfo>& list);                         // 200
  Response services(std::vector<ServiceInfo>& list);                                // 200
  Response workspaces(std::vector<WorkspaceInfo>& list, bool withServices);         // 200
  Response addRepository(const std::string& name, const std::string& description);  // 201
  Response removeRepository(const std::string& name);                               // 204
  Response addService(const std::string& name, const std::string& displayName,
                      const std::string& urlPattern, const std::string& description);  // 201
  Response updateService(const std::string& name, const std::string& displayName,
                         const std::string& urlPattern, const std::string& description);  // 200
  Response removeService(const std::string& name);                                        // 204
  // DELETE repositories/{repository}/items/{item}: a workspace, custom format
  // or custom transformer. 204.
  Response removeItem(const std::string& repository, const std::string& itemFileName);

 private:
  struct Transport;

  // Sends one request under the session, logging in first when needed.
  Response call(const std::string& method, const std::string& path, const std::string& body);
  Response login();
  void logout();

  ILogFile& log_;
  std::unique_ptr<Transport> transport_;
  std::string host_;     // as given
  std::string baseUrl_;  // cleanUpHost(host_) + "/api/v1"
  std::string user_;
  std::string password_;  // wiped on destruction
  std::string token_;     // the session token; empty before login
};
