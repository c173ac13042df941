// libcurl, opened when the first HTTP client is made rather than at start.
//
// libcurl and what it loads in turn (GnuTLS through librtmp, Kerberos,
// LDAP, SSH, IDN, PSL, ...) are some thirty shared objects. Bound at start,
// they were most of the daemon's start-up time, though only the HTTP
// backends use them. So the daemon does not link libcurl: the first HTTP
// client opens it, by the soname the headers belong to, and takes its
// functions from it. The package depends on libcurl explicitly.
#pragma once

#include <curl/curl.h>

#include "util/result.h"

namespace quillet::net {

// The functions of libcurl this program calls, by their names without the
// "curl_" prefix. curl.h's type checks of curl_easy_setopt's third argument
// do not apply through the pointer: pass long, pointers and curl_off_t as
// libcurl's documentation of each option says.
struct CurlLibrary {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Opens and initialises libcurl on the first call (thread-safe); every call
// returns the same table, or the same error ("http: cannot load libcurl:
// ..."). The library stays loaded until the process ends.
Result<const CurlLibrary*> Curl();

}  // namespace quillet::net
