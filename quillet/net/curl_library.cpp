#include "net/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace quillet::net {
namespace {

// The soname of libcurl's ABI 4, the one of every libcurl 7 and 8.
constexpr char kSoname[] = "libcurl.so.4";

Result<const CurlLibrary*> Load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(std::string("http: cannot load libcurl: ") + (why ? why : kSoname));
  }
  static CurlLibrary lib;
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(handle, name);
    if (sym == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_reset, "curl_easy_reset");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.multi_add_handle, "curl_multi_add_handle");
  bind(lib.multi_cleanup, "curl_multi_cleanup");
  bind(lib.multi_info_read, "curl_multi_info_read");
  bind(lib.multi_init, "curl_multi_init");
  bind(lib.multi_perform, "curl_multi_perform");
  bind(lib.multi_poll, "curl_multi_poll");
  bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib.multi_wakeup, "curl_multi_wakeup");
  bind(lib.share_cleanup, "curl_share_cleanup");
  bind(lib.share_init, "curl_share_init");
  bind(lib.share_setopt, "curl_share_setopt");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  using GlobalInit = CURLcode (*)(long);
  auto global_init = reinterpret_cast<GlobalInit>(::dlsym(handle, "curl_global_init"));
  if (global_init == nullptr)
    missing += missing.empty() ? "curl_global_init" : ", curl_global_init";
  if (!missing.empty()) {
    return Error(std::string("http: cannot load libcurl: ") + kSoname + " lacks " + missing);
  }
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error(std::string("http: cannot initialise libcurl: ") + lib.easy_strerror(code));
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace quillet::net
