#include "ssm_double.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace testdoubles {

namespace {

using nlohmann::json;

void Fail(httplib::Response& res, int status, const std::string& type,
          const std::string& message = "") {
  json body = {{"__type", type}};
  if (!message.empty()) body["message"] = message;
  res.status = status;
  res.set_content(body.dump(), "application/x-amz-json-1.1");
}

// The opaque continuation token of a page that starts at index.
std::string PageToken(size_t index) { return "page-" + std::to_string(index); }

}  // namespace

SsmDouble::SsmDouble() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("x-amzn-RequestId", "ssm-double-request");
    std::lock_guard lock(mu_);
    const std::string target = req.get_header_value("X-Amz-Target");
    const std::string prefix = "AmazonSSM.";
    const std::string op = target.rfind(prefix, 0) == 0 ? target.substr(prefix.size()) : target;
    operations_.push_back(op);
    lastAuthorization_ = req.get_header_value("Authorization");
    lastToken_ = req.get_header_value("X-Amz-Security-Token");

    // The signature's presence and shape.
    static const std::regex kAuth(
        R"(AWS4-HMAC-SHA256 Credential=([A-Za-z0-9]+)/(\d{8})/([a-z0-9-]+)/ssm/aws4_request, )"
        R"(SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64}))");
    static const std::regex kDate(R"(\d{8}T\d{6}Z)");
    std::smatch m;
    const std::string date = req.get_header_value("X-Amz-Date");
    if (lastAuthorization_.empty()) {
      return Fail(res, 400, "MissingAuthenticationTokenException", "Missing Authentication Token");
    }
    if (!std::regex_match(lastAuthorization_, m, kAuth) || !std::regex_match(date, kDate) ||
        m[2] != date.substr(0, 8)) {
      return Fail(res, 400, "IncompleteSignatureException",
                  "Authorization header or X-Amz-Date is malformed");
    }
    std::string signedHeaders = ";" + m[4].str() + ";";
    for (const char* h : {";host;", ";x-amz-date;", ";x-amz-target;", ";content-type;"}) {
      if (signedHeaders.find(h) == std::string::npos) {
        return Fail(res, 400, "IncompleteSignatureException", "a required header is not signed");
      }
    }
    if (!lastToken_.empty() && signedHeaders.find(";x-amz-security-token;") == std::string::npos) {
      return Fail(res, 400, "IncompleteSignatureException", "the session token is not signed");
    }
    if (!expectedKey_.empty() && (m[1] != expectedKey_ || m[3] != expectedRegion_)) {
      return Fail(res, 400, "UnrecognizedClientException",
                  "The security token included in the request is invalid.");
    }
    if (req.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
      return Fail(res, 400, "SerializationException", "wrong content type");
    }
    if (throttle_ > 0) {
      --throttle_;
      return Fail(res, 400, "ThrottlingException", "Rate exceeded");
    }
    if (auto f = failures_.find(op); f != failures_.end()) {
      return Fail(res, f->second.first, f->second.second, "injected failure");
    }
    json in = json::parse(req.body, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return Fail(res, 400, "SerializationException");

    auto param = [](const std::string& name, const Parameter& p, bool decrypt) {
      std::string value = p.value;
      if (p.type == "SecureString" && !decrypt)
        value = "AQICAHencrypted:" + std::to_string(value.size());
      return json{{"Name", name},
                  {"Type", p.type},
                  {"Value", value},
                  {"Version", p.version},
                  {"DataType", "text"},
                  {"ARN", "arn:aws:ssm:us-east-1:123456789012:parameter" +
                              (name[0] == '/' ? name : "/" + name)}};
    };

    if (op == "GetParametersByPath" && paging_ != Paging::kOff) {
      std::string path = in.value("Path", std::string("/"));
      int n = ++pagesServed_;
      json out = {{"Parameters", json::array({param(path + "/p" + std::to_string(n),
                                                    Parameter{"String", "v", 1}, true)})}};
      if (n <= endlessPages_) {
        out["NextToken"] =
            paging_ == Paging::kCycle ? (n % 2 ? "A" : "B") : "t" + std::to_string(n);
      }
      res.set_content(out.dump(), "application/x-amz-json-1.1");
      return;
    }
    if (op == "GetParameter") {
      if (!in.contains("Name") || !in["Name"].is_string() ||
          in["Name"].get<std::string>().empty()) {
        return Fail(res, 400, "ValidationException", "Name is required");
      }
      std::string name = in["Name"];
      bool decrypt = in.value("WithDecryption", false);
      auto it = params_.find(name);
      if (it == params_.end()) return Fail(res, 400, "ParameterNotFound");
      res.set_content(json{{"Parameter", param(name, it->second, decrypt)}}.dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    if (op == "GetParametersByPath") {
      if (!in.contains("Path") || !in["Path"].is_string()) {
        return Fail(res, 400, "ValidationException", "Path is required");
      }
      std::string path = in["Path"];
      if (path.empty() || path[0] != '/') {
        return Fail(res, 400, "ValidationException",
                    "The parameter doesn't meet the parameter name requirements. The parameter "
                    "name must begin with a forward slash \"/\".");
      }
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      std::string under = path == "/" ? "/" : path + "/";
      bool recursive = in.value("Recursive", false);
      bool decrypt = in.value("WithDecryption", false);
      int max = pageSize_;
      if (in.contains("MaxResults")) {
        int asked = in["MaxResults"].is_number_integer() ? in["MaxResults"].get<int>() : 0;
        if (asked < 1 || asked > 10) return Fail(res, 400, "ValidationException", "MaxResults");
        max = std::min(max, asked);
      }
      std::vector<std::string> names;
      for (const auto& [name, p] : params_) {
        if (name.compare(0, under.size(), under) != 0 || name.size() == under.size()) continue;
        if (!recursive && name.find('/', under.size()) != std::string::npos) continue;
        names.push_back(name);
      }
      size_t start = 0;
      if (in.contains("NextToken")) {
        std::string token = in["NextToken"].is_string() ? in["NextToken"].get<std::string>() : "";
        bool found = false;
        for (size_t i = 0; i <= names.size(); ++i) {
          if (PageToken(i) == token) {
            start = i;
            found = true;
          }
        }
        if (!found)
          return Fail(res, 400, "ValidationException", "The specified token is not valid.");
      }
      json out = {{"Parameters", json::array()}};
      size_t end = std::min(names.size(), start + static_cast<size_t>(max));
      for (size_t i = start; i < end; ++i) {
        out["Parameters"].push_back(param(names[i], params_[names[i]], decrypt));
      }
      if (end < names.size()) out["NextToken"] = PageToken(end);
      res.set_content(out.dump(), "application/x-amz-json-1.1");
      return;
    }
    Fail(res, 400, "UnknownOperationException");
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is only heard once the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SsmDouble::~SsmDouble() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void SsmDouble::Put(const std::string& name, const std::string& value, const std::string& type) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = params_.try_emplace(name, Parameter{type, value, 1});
  if (!inserted) it->second = Parameter{type, value, it->second.version + 1};
}

void SsmDouble::EndlessPaging(Paging how, int pages) {
  std::lock_guard lock(mu_);
  paging_ = how;
  endlessPages_ = pages;
  pagesServed_ = 0;
}

void SsmDouble::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  pageSize_ = n;
}

void SsmDouble::ExpectCredentials(const std::string& accessKeyId, const std::string& region) {
  std::lock_guard lock(mu_);
  expectedKey_ = accessKeyId;
  expectedRegion_ = region;
}

void SsmDouble::ThrottleNext(int n) {
  std::lock_guard lock(mu_);
  throttle_ = n;
}

void SsmDouble::FailOperation(const std::string& operation, int status, const std::string& type) {
  std::lock_guard lock(mu_);
  failures_[operation] = {status, type};
}

std::vector<std::string> SsmDouble::operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

std::string SsmDouble::lastSessionToken() const {
  std::lock_guard lock(mu_);
  return lastToken_;
}

std::string SsmDouble::lastAuthorization() const {
  std::lock_guard lock(mu_);
  return lastAuthorization_;
}

}  // namespace testdoubles
