#include "net/http.h"

#include <array>
#include <cctype>
#include <mutex>

#include "net/curl_library.h"
#include "net/tls.h"

namespace quillet::net {
namespace {

// Idle transfer slots kept for reuse; more may exist while many requests run.
constexpr size_t kMaxIdleSlots = 8;

// libcurl's functions, once HttpClient::New has loaded them: every handle
// below comes from a client, so the load has succeeded wherever this runs.
const CurlLibrary& Lib() { return **Curl(); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "GET" -> "Get", the way transport errors name the request.
std::string MethodWord(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped from the back because curl delivers header lines with their CRLF.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's share handle wants one lock per kind of shared data.
struct ShareLocks {
  // Indexed by curl_lock_data, so DNS and TLS session accesses do not block each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
};

// The access mode is ignored: shared access takes the mutex exclusively too.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mu[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mu[data].unlock();
}

// One transfer at a time: an easy handle and the multi handle that drives
// it. The multi handle owns the connection cache, so a slot reuses the
// connections of the requests it ran before.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(Lib().multi_init()), easy(Lib().easy_init()) {}
  ~Slot() {
    if (easy) Lib().easy_cleanup(easy);
    if (multi) Lib().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Per-transfer state seen by the callbacks.
struct Transfer {
  // Borrowed from Do, whose locals outlive the transfer.
  HttpResponse* response;
  size_t max_body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A body of exactly max_body passes. With a limit of 10 and 8 bytes stored, a chunk of 2 is kept
  // and one of 3 aborts. The flag lets Do tell this abort from other write errors.
  if (t->response->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response->body.append(data, len);
  return len;
}

// Names are stored in lower case, which HttpResponse::Header relies on. Lines without a colon,
// such as the blank one ending the headers, still return len, because any other count makes curl
// abort.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after "100 Continue", for example).
    t->response->headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response->headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                                    std::string(Trim(line.substr(colon + 1))));
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { Lib().slist_free_all(l); }
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  // TLS material as net/tls.h hands it on.
  std::string ca_pem;     // the CA file's certificates; empty when the system's CAs apply
  bool ca_empty = false;  // a CA file was given but held no certificate
  std::string cert_pem;   // both empty when no client certificate is used
  std::string key_pem;

  ShareLocks locks;
  CURLSH* share = nullptr;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by pool_mu

  ~Impl() {
    idle.clear();
    if (share) Lib().share_cleanup(share);
  }

  // Takes the most recently returned slot, whose connections are the likeliest to be still open.
  // New handles are created outside the lock, and null means that curl could not create one.
  std::unique_ptr<Slot> TakeSlot() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void ReturnSlot(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(pool_mu);
    // When the pool is full the slot is destroyed on return, which closes its cached connections.
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }
};

// Returns the first match, or null. The pointer refers into headers and lasts only as long as that
// list is unchanged.
const std::string* HttpResponse::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return &v;
  }
  return nullptr;
}

Result<std::shared_ptr<HttpClient>> HttpClient::New(HttpClientOptions options) {
  if (auto lib = Curl(); !lib.ok()) return lib.error();
  auto impl = std::make_unique<Impl>();
  const TlsFiles& tls = options.tls;
  if (!tls.cert_file.empty() && !tls.key_file.empty()) {
    auto pair = LoadKeyPair(tls.cert_file, tls.key_file);
    if (!pair.ok()) return pair.error();
    impl->cert_pem = std::move(pair->cert_chain);
    impl->key_pem = std::move(pair->private_key);
  }
  if (!tls.ca_file.empty()) {
    auto ca = LoadCaFile(tls.ca_file);
    if (!ca.ok()) return ca.error();
    impl->ca_empty = ca->count == 0;
    impl->ca_pem = std::move(ca->pem);
  }
  impl->options = std::move(options);

  impl->share = Lib().share_init();
  if (!impl->share) return Error("http: cannot create a connection share");
  Lib().share_setopt(impl->share, CURLSHOPT_LOCKFUNC, LockShare);
  Lib().share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  Lib().share_setopt(impl->share, CURLSHOPT_USERDATA, &impl->locks);
  Lib().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  Lib().share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

namespace {

// The transfer's target, callbacks, time-outs and proxy rule.
void SetTransport(CURL* easy, const HttpClient::Impl& impl, const HttpRequest& request,
                  Transfer* transfer, char* errbuf) {
  Lib().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  Lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Lib().easy_setopt(easy, CURLOPT_SHARE, impl.share);
  Lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  Lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  Lib().easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
  Lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Lib().easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
  Lib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  Lib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Lib().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(impl.options.connect_timeout.count()));
  auto timeout = request.timeout.value_or(impl.options.timeout);
  Lib().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!impl.options.proxy_from_environment) Lib().easy_setopt(easy, CURLOPT_PROXY, "");
}

// TLS: the blobs point into impl, which outlives every transfer.
void SetTls(CURL* easy, const HttpClient::Impl& impl) {
  if (!impl.ca_pem.empty() || impl.ca_empty) {
    if (impl.ca_empty) {
      // Nothing is trusted: every server certificate fails verification.
      Lib().easy_setopt(easy, CURLOPT_CAINFO, "/dev/null");
    } else {
      curl_blob ca{const_cast<char*>(impl.ca_pem.data()), impl.ca_pem.size(), CURL_BLOB_NOCOPY};
      Lib().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    }
    Lib().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!impl.cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(impl.cert_pem.data()), impl.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(impl.key_pem.data()), impl.key_pem.size(), CURL_BLOB_NOCOPY};
    Lib().easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    Lib().easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    Lib().easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    Lib().easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// Credentials, headers, method and body. The header list returned must
// outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> SetRequest(CURL* easy, const HttpRequest& request) {
  if (request.basic_auth) {
    Lib().easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    Lib().easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->username.c_str());
    Lib().easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // curl's way to send an empty header
    list = Lib().slist_append(list, line.c_str());
  }
  if (request.body) list = Lib().slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  if (list) Lib().easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  if (request.method == "GET" && !request.body) {
    Lib().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    Lib().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      Lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request.body->size()));
      Lib().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
      Lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      Lib().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    if (request.method != "POST") {
      Lib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  return header_list;
}

// How a transfer ended.
struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  bool multi_failed = false;
  bool ok() const { return code == CURLE_OK && !cancelled && !multi_failed; }
};

// Runs the transfer of easy on multi to its end, or until stop is requested.
Outcome Perform(CURLM* multi, CURL* easy, std::stop_token stop) {
  Outcome out;
  Lib().multi_add_handle(multi, easy);
  {
    // Wakes curl_multi_poll when a stop is requested, from whatever thread.
    std::stop_callback wake(stop, [multi] { Lib().multi_wakeup(multi); });
    while (true) {
      int running = 0;
      if (Lib().multi_perform(multi, &running) != CURLM_OK) {
        out.multi_failed = true;
        break;
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        out.cancelled = true;
        break;
      }
      if (Lib().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        out.multi_failed = true;
        break;
      }
      if (stop.stop_requested()) {
        out.cancelled = true;
        break;
      }
    }
  }
  if (!out.cancelled && !out.multi_failed) {
    int queued = 0;
    while (CURLMsg* msg = Lib().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.code = msg->data.result;
    }
  }
  Lib().multi_remove_handle(multi, easy);
  return out;
}

// The error of a failed transfer, what names the request in front.
Error FailureOf(const Outcome& out, const Transfer& transfer, const std::string& errbuf,
                size_t max_body, const std::string& what, HttpFailure* failure) {
  if (out.cancelled) {
    *failure = HttpFailure::kCancelled;
    return Error(what + "request cancelled");
  }
  if (out.multi_failed) return Error(what + "transfer failed");
  if (transfer.too_large) {
    return Error(what + "response body larger than " + std::to_string(max_body) + " bytes");
  }
  if (out.code == CURLE_OPERATION_TIMEDOUT) *failure = HttpFailure::kTimeout;
  std::string text = !errbuf.empty() ? errbuf : Lib().easy_strerror(out.code);
  return Error(what + std::string(Trim(text)));
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, std::stop_token stop,
                                    HttpFailure* failure) {
  HttpFailure ignored;
  if (!failure) failure = &ignored;
  *failure = HttpFailure::kOther;
  const std::string what = MethodWord(request.method) + " \"" + request.url + "\": ";

  if (stop.stop_requested()) {
    *failure = HttpFailure::kCancelled;
    return Error(what + "request cancelled");
  }
  std::unique_ptr<Slot> slot = impl_->TakeSlot();
  if (!slot) return Error(what + "cannot create a transfer handle");
  CURL* easy = slot->easy;
  Lib().easy_reset(easy);

  HttpResponse response;
  Transfer transfer{&response, impl_->options.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetTransport(easy, *impl_, request, &transfer, errbuf);
  SetTls(easy, *impl_);
  auto header_list = SetRequest(easy, request);

  const Outcome outcome = Perform(slot->multi, easy, stop);
  if (outcome.ok()) Lib().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // Do not keep pointers to this call's buffers in the pooled handle.
  Lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  impl_->ReturnSlot(std::move(slot));

  if (!outcome.ok()) {
    return FailureOf(outcome, transfer, errbuf, impl_->options.max_body_bytes, what, failure);
  }
  *failure = HttpFailure::kNone;
  return response;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so UTF-8 text becomes one %XX per byte. "%" is in neither keep list, so
// already escaped text is escaped again: "%20" becomes "%2520".
std::string Escape(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Separators allowed in a path stay, while "?" is encoded so that it cannot start a query: "a/b?c"
// gives "a/b%3Fc".
std::string PathEscape(std::string_view s) { return Escape(s, "/$&+,:;=@"); }
// Keeps no separators, and a space becomes %20 rather than "+": "a b&c" gives "a%20b%26c".
std::string QueryEscape(std::string_view s) { return Escape(s, ""); }

}  // namespace quillet::net
