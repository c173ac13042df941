// tmplrun: renders one template file with the engine, for tests and
// benchmarks.
//
//   tmplrun [-name NAME] [-kv KV.json] [-n N] TEMPLATE_FILE [DATA.json]
//
// The template is parsed under NAME (default: the file's base name) with the
// daemon's function library bound to a key store filled from KV.json (a flat
// JSON object of key path to string value), executed with DATA.json as dot
// (integers become int, other numbers float64, objects maps, arrays lists,
// null nil) and written to standard output. With -n N it executes N times
// and writes the last output. Errors go to standard error with status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "texttemplate/template.h"
#include "tmplrun/json_value.h"
#ifdef QUILLET_TMPLRUN_FUNCS
#include "keystore/store.h"
#include "resource/template/funcs/funcs.h"
#endif

namespace {

using texttemplate::Value;

int Fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

int Usage() {
  return Fail("usage: tmplrun [-name NAME] [-kv KV.json] [-n N] TEMPLATE_FILE [DATA.json]");
}

bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "open " + path + ": no such file or directory";
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  std::string kv_path;
  long runs = 1;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg.starts_with("--")) arg = arg.substr(1);
    std::string value;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg == "-name" || arg == "-kv" || arg == "-n") {
      if (i + 1 >= argc) return Usage();
      value = argv[++i];
    }
    if (arg == "-name") {
      name = value;
    } else if (arg == "-kv") {
      kv_path = value;
    } else if (arg == "-n") {
      char* end = nullptr;
      runs = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || runs < 1) return Fail("tmplrun: bad -n " + value);
    } else {
      return Usage();
    }
  }
  if (argc - i < 1 || argc - i > 2) return Usage();
  std::string template_path = argv[i];
  if (name.empty()) name = BaseName(template_path);

  Value data = Value::NoValue();
  if (argc - i == 2) {
    std::string text, error;
    if (!ReadFile(argv[i + 1], &text, &error)) return Fail(error);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail(std::string("tmplrun: ") + argv[i + 1] + ": invalid JSON");
    data = tmplrun::FromJson(j);
  }

  texttemplate::Template tmpl(name);
#ifdef QUILLET_TMPLRUN_FUNCS
  quillet::keystore::Store store;
  if (!kv_path.empty()) {
    std::string text, error;
    if (!ReadFile(kv_path, &text, &error)) return Fail(error);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return Fail("tmplrun: " + kv_path + ": want a JSON object of key to string");
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string())
        return Fail("tmplrun: " + kv_path + ": value of " + it.key() + " is not a string");
      store.Set(it.key(), it.value().get<std::string>());
    }
  }
  namespace tr = quillet::resource::template_;
  tr::FuncMap funcs = tr::newFuncMap();
  tr::addFuncs(funcs, tr::StoreFuncs(store));
  tmpl.Funcs(funcs);
#else
  if (!kv_path.empty()) return Fail("tmplrun: -kv needs the function library, not built in");
#endif

  std::string text, error;
  if (!ReadFile(template_path, &text, &error)) return Fail(error);
  if (auto err = tmpl.Parse(text); !err.ok()) return Fail(err.message());
  std::string out;
  for (long n = 0; n < runs; ++n) {
    out.clear();
    if (auto err = tmpl.Execute(&out, data); !err.ok()) return Fail(err.message());
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
