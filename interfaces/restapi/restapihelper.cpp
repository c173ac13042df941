#include "restapihelper.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr char kApiPath[] = "/api/v1";
constexpr char kCaFileVariable[] = "KIVSERVERCONSOLE_CA_FILE";
constexpr long kConnectTimeoutSeconds = 30;
// Requests other than running a job to its end must finish within this.
constexpr long kRequestTimeoutSeconds = 300;
constexpr long kLogoutTimeoutSeconds = 5;
// The logout that follows an interruption has less time: the user is waiting.
constexpr long kInterruptedLogoutTimeoutSeconds = 2;
constexpr size_t kMaxBodyBytes = size_t{64} << 20;
constexpr size_t kMaxErrorTextLength = 300;
constexpr size_t kMaxReasonLength = 100;

// Set by setInterruptFlag; read between the steps of a transfer.
const volatile std::sig_atomic_t* gInterruptFlag = nullptr;

bool interrupted() { return gInterruptFlag != nullptr && *gInterruptFlag != 0; }

constexpr char kInterruptedText[] = "The request to the KIV Server was interrupted.";

std::once_flag gCurlInit;

std::string toLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Makes a text from the server safe to show on one line.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
    } else if (u >= 32 && u != 127) {
      out.push_back(c);
    }
    if (out.size() >= kMaxErrorTextLength) {
      out += "...";
      break;
    }
  }
  return trim(out);
}

// The reason phrases of the statuses in the IANA HTTP Status Code Registry
// (RFC 9110 names). 306 and 418 are registered as unused and have none.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string encodeSegment(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

json pairsToJson(const RestApiHelper::NameValueList& pairs) {
  json out = json::array();
  for (const auto& [name, value] : pairs) out.push_back({{"name", name}, {"value", value}});
  return out;
}

// Console words are bytes; invalid UTF-8 is replaced rather than refused.
// Only for what the console builds itself: a value from a server is turned
// into text by textOf.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// How deeply a server's answer may nest arrays and objects. The console's
// answers nest four levels; the bound keeps a hostile answer from costing
// more than a few pages of bookkeeping.
constexpr size_t kMaxJsonDepth = 64;

// Whether `text` nests arrays and objects more than kMaxJsonDepth levels
// deep, looked at without parsing (brackets inside strings do not count).
// A text that is no JSON at all is left for the parser to refuse.
bool nestsTooDeeply(const std::string& text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The one way a server's answer becomes a JSON value: discarded when it is
// not JSON, and refused (with `tooDeep` set) before it is parsed when it
// nests too deeply.
json parseServerJson(const std::string& text, bool* tooDeep = nullptr) {
  const bool deep = nestsTooDeeply(text);
  if (tooDeep != nullptr) *tooDeep = deep;
  if (deep) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

// A value from a server as compact JSON text, the way dump writes it, but
// with a stack of its own instead of one call per nesting level.
std::string textOf(const json& value) {
  struct Level {
    const json* node;
    json::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Level> levels;
  auto begin = [&](const json& v) {
    if (v.is_array() || v.is_object()) {
      out.push_back(v.is_array() ? '[' : '{');
      levels.push_back({&v, v.cbegin(), true});
    } else {
      out += dump(v);  // a scalar: no nesting
    }
  };
  begin(value);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.node->cend()) {
      out.push_back(level.node->is_array() ? ']' : '}');
      levels.pop_back();
      continue;
    }
    if (!level.first) out.push_back(',');
    level.first = false;
    if (level.node->is_object()) {
      out += dump(json(level.next.key()));
      out.push_back(':');
    }
    const json& child = *level.next;
    ++level.next;
    begin(child);  // may grow `levels`; `level` is not used after this
  }
  return out;
}

std::string stringField(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return textOf(*it);
}

bool readResult(const json& object, RestApiHelper::ResultMap& result) {
  auto it = object.find("result");
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    result[entry.key()] = entry->is_string() ? entry->get<std::string>() : textOf(*entry);
  }
  return true;
}

// A login token goes into the Authorization header of every request: it
// must be one printable ASCII word, or it could add lines to the header.
bool usableToken(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
  }
  return true;
}

const std::string kTooDeepText =
    "it nests arrays and objects more than " + std::to_string(kMaxJsonDepth) + " levels deep";

}  // namespace

// One libcurl handle, reused so that requests share the connection.
struct RestApiHelper::Transport {
  CURL* curl = nullptr;

  Transport() {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl = curl_easy_init();
  }
  ~Transport() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Keeps the reason phrase of the last status line ("HTTP/1.1 507 Insufficient
  // Storage"); a 100 Continue line is followed by the final one.
  static size_t header(char* data, size_t size, size_t count, void* user) {
    auto* reason = static_cast<std::string*>(user);
    size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
      size_t code = line.find(' ');
      size_t text = code == std::string::npos ? std::string::npos : line.find(' ', code + 1);
      *reason = text == std::string::npos ? "" : trim(line.substr(text + 1, kMaxReasonLength));
    }
    return bytes;
  }

  // Ends a transfer once the interrupt flag is up. libcurl calls this about
  // once a second even while no data moves.
  static int progress(void* interruptible, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interruptible != nullptr && interrupted() ? 1 : 0;
  }

  static size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t bytes = size * count;
    if (body->size() + bytes > kMaxBodyBytes) return 0;  // aborts the transfer
    body->append(data, bytes);
    return bytes;
  }

  enum class Auth { kNone, kBasic, kBearer };

  Response perform(const std::string& method, const std::string& url, const std::string* body,
                   Auth auth, const std::string& user, const std::string& secret,
                   long timeoutSeconds, bool interruptible = true) {
    Response response;
    if (curl == nullptr) {
      response.transportError = "Unable to reach the KIV Server: no HTTP client available.";
      return response;
    }
    curl_easy_reset(curl);
    char errorBuffer[CURL_ERROR_SIZE] = "";
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    if (body != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl would otherwise wait for a "100 Continue" on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    std::string bearer;
    if (auth == Auth::kBearer) {
      bearer = "Authorization: Bearer " + secret;
      headers = curl_slist_append(headers, bearer.c_str());
      OPENSSL_cleanse(bearer.data(), bearer.size());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv(kCaFileVariable); caFile != nullptr && *caFile != '\0') {
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kivserverconsole");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transport::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transport::header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.reason);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transport::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, interruptible ? this : nullptr);
    if (auth == Auth::kBasic) {
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, secret.c_str());
    }
    if (method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (body != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Keep the credentials out of the handle between requests.
    curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      response.status = 0;
      response.body.clear();
      response.reason.clear();
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        response.transportError = kInterruptedText;
        return response;
      }
      std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
      response.transportError = "Unable to reach the KIV Server: " + oneLine(detail) + ".";
      return response;
    }
    response.status = static_cast<uint16_t>(status > 0 && status < 65536 ? status : 0);
    return response;
  }
};

RestApiHelper::RestApiHelper(ILogFile& log)
    : log_(log), transport_(std::make_unique<Transport>()) {}

RestApiHelper::~RestApiHelper() {
  logout();
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(token_.data(), token_.size());
}

void RestApiHelper::setConnectionInfo(const std::string& host, const std::string& user,
                                      const std::string& password) {
  if (!token_.empty()) logout();
  host_ = host;
  std::string clean = cleanUpHost(host);
  baseUrl_ = clean.empty() ? "" : clean + kApiPath;
  user_ = user;
  OPENSSL_cleanse(password_.data(), password_.size());
  password_ = password;
}

std::string RestApiHelper::cleanUpHost(const std::string& host) {
  std::string rest = trim(host);
  if (rest.empty()) return "";
  std::string scheme = "https";
  if (size_t sep = rest.find("://"); sep != std::string::npos) {
    scheme = toLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Credentials never travel in the URL.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string name = authority;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close != std::string::npos) {
      name = authority.substr(0, close + 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':') {
        port = authority.substr(close + 2);
      }
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && port.size() <= 5 &&
      port.find_first_not_of("0123456789") == std::string::npos) {
    port = std::to_string(std::stoul(port));  // "08080" and "8080" are one port
  }
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  return scheme + "://" + toLower(name) + (port.empty() ? "" : ":" + port) + path;
}

std::string RestApiHelper::getErrorMessage(const Response& response) {
  if (response.status == 0) {
    return response.transportError.empty() ? "No answer from the KIV Server."
                                           : response.transportError;
  }
  std::string detail;
  bool tooDeep = false;
  json answer = parseServerJson(response.body, &tooDeep);
  if (!answer.is_discarded() && answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) detail = oneLine(it->get<std::string>());
  } else if (!tooDeep && !response.body.empty() && response.body.find('<') == std::string::npos) {
    detail = oneLine(response.body.substr(0, response.body.find('\n')));
  }
  std::string text = "The KIV Server answered " + std::to_string(response.status);
  // A registered status has its registered name; for any other, the server's
  // own words from the status line.
  std::string reason = reasonPhrase(response.status);
  if (reason.empty()) reason = oneLine(response.reason);
  if (!reason.empty()) text += " (" + reason + ")";
  return text + (detail.empty() ? "." : ": " + detail);
}

RestApiHelper::Response RestApiHelper::login() {
  Response response;
  if (baseUrl_.empty()) {
    response.transportError = "Unable to reach the KIV Server: no server host is configured.";
    return response;
  }
  static const std::string kEmptyObject = "{}";
  response = transport_->perform("POST", baseUrl_ + "/sessions", &kEmptyObject,
                                 Transport::Auth::kBasic, user_, password_, kRequestTimeoutSeconds);
  log_.logMessageString(("KIV REST POST /sessions -> " + std::to_string(response.status)).c_str(),
                        ILogFile::kDebug);
  if (response.status != 201) return response;
  bool tooDeep = false;
  json answer = parseServerJson(response.body, &tooDeep);
  std::string token;
  if (!answer.is_discarded() && answer.is_object()) {
    auto it = answer.find("token");
    if (it != answer.end() && it->is_string()) token = it->get<std::string>();
  }
  if (!usableToken(token)) {
    OPENSSL_cleanse(token.data(), token.size());
    Response unreadable;
    unreadable.transportError =
        std::string("The KIV Server's answer to the login could not be read") +
        (tooDeep ? ": " + kTooDeepText : "") + ".";
    return unreadable;
  }
  token_ = token;
  OPENSSL_cleanse(token.data(), token.size());
  return response;
}

void RestApiHelper::setInterruptFlag(const volatile std::sig_atomic_t* flag) {
  gInterruptFlag = flag;
}

void RestApiHelper::logout() {
  if (token_.empty() || baseUrl_.empty()) return;
  // The session is ended even after an interruption, only sooner given up.
  Response response = transport_->perform(
      "DELETE", baseUrl_ + "/sessions/current", nullptr, Transport::Auth::kBearer, "", token_,
      interrupted() ? kInterruptedLogoutTimeoutSeconds : kLogoutTimeoutSeconds, false);
  log_.logMessageString(
      ("KIV REST DELETE /sessions/current -> " + std::to_string(response.status)).c_str(),
      ILogFile::kDebug);
  OPENSSL_cleanse(token_.data(), token_.size());
  token_.clear();
}

RestApiHelper::Response RestApiHelper::call(const std::string& method, const std::string& path,
                                            const std::string& body) {
  if (interrupted()) {
    Response refused;
    refused.transportError = kInterruptedText;
    return refused;
  }
  const bool freshLogin = token_.empty();
  if (freshLogin) {
    Response loggedIn = login();
    if (loggedIn.status != 201) return loggedIn;
  }
  // Running a job to its end may take as long as the job.
  long timeout = path.find("wait=true") != std::string::npos ? 0 : kRequestTimeoutSeconds;
  const std::string* payload = method == "GET" || method == "DELETE" ? nullptr : &body;
  Response response = transport_->perform(method, baseUrl_ + path, payload,
                                          Transport::Auth::kBearer, "", token_, timeout);
  if (response.status == 401 && !freshLogin && !interrupted()) {
    // The server has forgotten the session: log in again, once.
    OPENSSL_cleanse(token_.data(), token_.size());
    token_.clear();
    Response loggedIn = login();
    if (loggedIn.status != 201) return loggedIn;
    response = transport_->perform(method, baseUrl_ + path, payload, Transport::Auth::kBearer, "",
                                   token_, timeout);
  }
  log_.logMessageString(
      ("KIV REST " + method + " " + path + " -> " + std::to_string(response.status)).c_str(),
      ILogFile::kDebug);
  return response;
}

namespace {

void unreadable(RestApiHelper::Response& response, const std::string& what,
                const std::string& why = "") {
  response.status = 0;
  response.transportError = "The KIV Server's answer to " + what + " could not be read" +
                            (why.empty() ? "" : ": " + why) + ".";
}

// The body of a successful answer as a JSON object, or a status-0 response
// that says why it is not one.
bool parseAnswer(RestApiHelper::Response& response, const std::string& what, json& answer) {
  bool tooDeep = false;
  answer = parseServerJson(response.body, &tooDeep);
  if (!answer.is_discarded() && answer.is_object()) return true;
  unreadable(response, what, tooDeep ? kTooDeepText : "");
  return false;
}

// Reads the answer to a list request (200): the array `key` of the answer's
// object, one read(item) for each object in it (other entries are skipped).
// An answer without that array becomes a status-0 response.
template <typename Info, typename Read>
void readList(RestApiHelper::Response& response, const std::string& what, const char* key,
              std::vector<Info>& list, Read read) {
  json answer;
  if (response.status != 200 || !parseAnswer(response, what, answer)) return;
  auto items = answer.find(key);
  if (items == answer.end() || !items->is_array()) {
    unreadable(response, what);
    return;
  }
  for (const json& item : *items) {
    if (item.is_object()) list.push_back(read(item));
  }
}

json jobRequest(const std::string& repository, const std::string& workspace,
                const RestApiHelper::NameValueList& publishedParams,
                const RestApiHelper::NameValueList& kivDirectives,
                const RestApiHelper::NameValueList& tmDirectives,
                const RestApiHelper::NameValueList& options) {
  return {{"repository", repository},
          {"workspace", workspace},
          {"publishedParameters", pairsToJson(publishedParams)},
          {"kivDirectives", pairsToJson(kivDirectives)},
          {"tmDirectives", pairsToJson(tmDirectives)},
          {"options", pairsToJson(options)}};
}

bool readJobId(const json& answer, uint32_t& jobId) {
  auto it = answer.find("jobId");
  if (it == answer.end() || !it->is_number_unsigned()) return false;
  uint64_t id = it->get<uint64_t>();
  if (id > UINT32_MAX) return false;
  jobId = static_cast<uint32_t>(id);
  return true;
}

}  // namespace

RestApiHelper::Response RestApiHelper::buildString(std::string& build, uint32_t& buildNumber) {
  Response response = call("GET", "/build", "");
  json answer;
  if (response.status != 200 || !parseAnswer(response, "the build request", answer)) {
    return response;
  }
  build = stringField(answer, "build");
  auto it = answer.find("buildNumber");
  buildNumber = it != answer.end() && it->is_number_unsigned()
                    ? static_cast<uint32_t>(it->get<uint64_t>())
                    : 0;
  return response;
}

RestApiHelper::Response RestApiHelper::submitJob(const std::string& repository,
                                                 const std::string& workspace,
                                                 const NameValueList& publishedParams,
                                                 const NameValueList& kivDirectives,
                                                 const NameValueList& tmDirectives,
                                                 const NameValueList& options, uint32_t& jobId) {
  Response response = call("POST", "/jobs",
                           dump(jobRequest(repository, workspace, publishedParams, kivDirectives,
                                           tmDirectives, options)));
  json answer;
  if (response.status != 202 || !parseAnswer(response, "the job submission", answer)) {
    return response;
  }
  if (!readJobId(answer, jobId)) unreadable(response, "the job submission");
  return response;
}

RestApiHelper::Response RestApiHelper::transactJob(
    const std::string& repository, const std::string& workspace,
    const NameValueList& publishedParams, const NameValueList& kivDirectives,
    const NameValueList& tmDirectives, const NameValueList& options, uint32_t& jobId,
    ResultMap& result, bool& finished, bool& succeeded) {
  Response response = call("POST", "/jobs?wait=true",
                           dump(jobRequest(repository, workspace, publishedParams, kivDirectives,
                                           tmDirectives, options)));
  json answer;
  if (response.status != 200 || !parseAnswer(response, "the job run", answer)) return response;
  std::string state = stringField(answer, "state");
  if (!readJobId(answer, jobId) || !readResult(answer, result)) {
    unreadable(response, "the job run");
    return response;
  }
  finished = state == "succeeded" || state == "failed" || state == "aborted";
  succeeded = state == "succeeded";
  return response;
}

RestApiHelper::Response RestApiHelper::jobStatus(uint32_t jobId, ResultMap& result, bool& finished,
                                                 bool& succeeded, bool& aborted) {
  Response response = call("GET", "/jobs/" + std::to_string(jobId), "");
  json answer;
  if (response.status != 200 || !parseAnswer(response, "the job status request", answer)) {
    return response;
  }
  if (!readResult(answer, result)) {
    unreadable(response, "the job status request");
    return response;
  }
  std::string state = stringField(answer, "state");
  finished = state == "succeeded" || state == "failed" || state == "aborted";
  succeeded = state == "succeeded";
  aborted = state == "aborted";
  return response;
}

RestApiHelper::Response RestApiHelper::abortJob(uint32_t jobId) {
  return call("DELETE", "/jobs/" + std::to_string(jobId), "");
}

RestApiHelper::Response RestApiHelper::repositories(std::vector<RepositoryInfo>& list) {
  Response response = call("GET", "/repositories", "");
  readList(response, "the repository list", "repositories", list, [](const json& item) {
    return RepositoryInfo{stringField(item, "name"), stringField(item, "description")};
  });
  return response;
}

RestApiHelper::Response RestApiHelper::services(std::vector<ServiceInfo>& list) {
  Response response = call("GET", "/services", "");
  readList(response, "the service list", "services", list, [](const json& item) {
    return ServiceInfo{stringField(item, "name"), stringField(item, "displayName"),
                       stringField(item, "urlPattern"), stringField(item, "description")};
  });
  return response;
}

RestApiHelper::Response RestApiHelper::workspaces(std::vector<WorkspaceInfo>& list,
                                                  bool withServices) {
  Response response =
      call("GET", withServices ? "/workspaces?withServices=true" : "/workspaces", "");
  readList(response, "the workspace list", "workspaces", list, [](const json& item) {
    WorkspaceInfo info{stringField(item, "repository"),
                       stringField(item, "name"),
                       stringField(item, "title"),
                       stringField(item, "description"),
                       {}};
    if (auto names = item.find("services"); names != item.end() && names->is_array()) {
      for (const json& name : *names) {
        if (name.is_string()) info.services.insert(name.get<std::string>());
      }
    }
    return info;
  });
  return response;
}

RestApiHelper::Response RestApiHelper::addRepository(const std::string& name,
                                                     const std::string& description) {
  return call("POST", "/repositories", dump({{"name", name}, {"description", description}}));
}

RestApiHelper::Response RestApiHelper::removeRepository(const std::string& name) {
  return call("DELETE", "/repositories/" + encodeSegment(transport_->curl, name), "");
}

RestApiHelper::Response RestApiHelper::addService(const std::string& name,
                                                  const std::string& displayName,
                                                  const std::string& urlPattern,
                                                  const std::string& description) {
  return call("POST", "/services",
              dump({{"name", name},
                    {"displayName", displayName},
                    {"urlPattern", urlPattern},
                    {"description", description}}));
}

RestApiHelper::Response RestApiHelper::updateService(const std::string& name,
                                                     const std::string& displayName,
                                                     const std::string& urlPattern,
                                                     const std::string& description) {
  return call("PUT", "/services/" + encodeSegment(transport_->curl, name),
              dump({{"displayName", displayName},
                    {"urlPattern", urlPattern},
                    {"description", description}}));
}

RestApiHelper::Response RestApiHelper::removeService(const std::string& name) {
  return call("DELETE", "/services/" + encodeSegment(transport_->curl, name), "");
}

RestApiHelper::Response RestApiHelper::removeItem(const std::string& repository,
                                                  const std::string& itemFileName) {
  return call("DELETE",
              "/repositories/" + encodeSegment(transport_->curl, repository) + "/items/" +
                  encodeSegment(transport_->curl, itemFileName),
              "");
}
