#pragma once
// libcurl, loaded when the server client first needs it rather than when the
// program starts: most commands (`journey run`, the desktop worker, `--help`)
// never talk to the server, and libcurl with the libraries it brings costs
// every start about ten milliseconds and a few megabytes.
#include <curl/curl.h>

#include <string>

#include "core/error.hpp"

namespace qn::server::curl_lib {

// The functions of libcurl the client calls.
struct Api {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, loaded and initialised once (later calls answer the same);
// an error says why it cannot be loaded ("libcurl cannot be loaded: ...").
Result<const Api*> api();

}  // namespace qn::server::curl_lib
