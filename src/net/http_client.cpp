#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/mutex.h"
#include "base/text.h"
#include "net/proxy.h"
#include "net/url.h"

namespace korvalune::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as transport errors name the method.
std::string MethodTitle(std::string_view method) {
  std::string out = base::ToLowerASCII(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one transfer, reached from the libcurl callbacks.
struct Transfer {
  HttpResponseHead head;
  // The next header line is a status line: at the start and after an interim (1xx) head.
  bool at_head_start = true;
  bool head_done = false;
  bool stopped = false;
  // A plain-text request to a loopback host reached a peer that is not one.
  bool peer_not_loopback = false;
  std::string peer;
  // An exception thrown by a callback: it must not unwind through libcurl, so the transfer
  // is stopped and the exception rethrown once everything is cleaned up.
  std::exception_ptr thrown;
  const std::function<void(const HttpResponseHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;

  void FinishHead() {
    if (head_done) return;
    head_done = true;
    if (on_head && *on_head) (*on_head)(head);
  }
};

// Runs a callback's work for libcurl: an exception is kept for the caller and stops the
// transfer (any count other than the one handed in does).
template <class Fn>
std::size_t Guarded(Transfer* t, std::size_t total, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    t->thrown = std::current_exception();
    return total == 0 ? 1 : 0;
  }
}

std::size_t OnHeaderLine(Transfer* t, char* data, std::size_t size, std::size_t n) {
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->at_head_start && line.starts_with("HTTP/")) {
    // A new head: an interim 1xx answer or the final one. The status is three digits.
    t->at_head_start = false;
    t->head.headers.clear();
    t->head.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1;
           i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->head.status = status;
    }
  } else if (line.empty()) {
    if (t->head.status >= 200) {
      t->FinishHead();
    } else {
      t->at_head_start = true;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return Guarded(t, size * n, [&] { return OnHeaderLine(t, data, size, n); });
}

std::size_t OnBodyPiece(Transfer* t, char* data, std::size_t size, std::size_t n) {
  t->FinishHead();
  if (t->on_body && *t->on_body && !(*t->on_body)(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;  // aborts the transfer
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return Guarded(t, size * n, [&] { return OnBodyPiece(t, data, size, n); });
}

// Before the request goes out: a loopback host must have led to a loopback peer, since such
// requests may carry secrets in clear.
int CheckLoopbackPeer(void* user, char* peer_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (IsLoopbackHost(peer_ip)) return CURL_PREREQFUNC_OK;
  t->peer_not_loopback = true;
  t->peer = peer_ip;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

std::string HttpResponseHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    GlobalInit();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  // curl takes and gives back a lock through two separate calls: the analysis cannot pair them.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) KORVALUNE_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].Unlock();
  }
};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

namespace {

// Sets a transfer's options and keeps the first refusal: libcurl refuses an option it was
// built without or a value it cannot take, and a transfer set up only in part must not start.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* e) : e_(e) {}
  template <class T>
  void Set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(e_, option, value);
  }
  base::Error Err() const {
    if (code_ == CURLE_OK) return {};
    return base::Errorf("cannot set up the transfer: %s", curl_easy_strerror(code_));
  }

 private:
  CURL* const e_;
  CURLcode code_ = CURLE_OK;
};

// Lists a transfer's options point to; they live until the transfer is cleaned up.
struct EasyLists {
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
};

// Appends a line to a list; false when libcurl is out of memory (the list is left as it was).
bool Append(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (!head) return false;
  if (!list) list.reset(head);  // a list that has a head keeps it
  return true;
}

base::Error Configure(CURL* e, const HttpRequest& request, const URL& url, Transfer& transfer,
                      char* error_text, CURLSH* share, EasyLists& lists) {
  EasyOptions opt(e);
  opt.Set(CURLOPT_URL, request.url.c_str());
  opt.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  opt.Set(CURLOPT_NOSIGNAL, 1L);
  // The handle's clean-up does not wait for a name lookup still in flight: a DNS server that
  // never answers would otherwise hold every time limit and cancellation hostage.
  opt.Set(CURLOPT_QUICK_EXIT, 1L);
  opt.Set(CURLOPT_FOLLOWLOCATION, 0L);
  opt.Set(CURLOPT_ERRORBUFFER, error_text);
  opt.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
  opt.Set(CURLOPT_HEADERDATA, &transfer);
  opt.Set(CURLOPT_WRITEFUNCTION, &OnBody);
  opt.Set(CURLOPT_WRITEDATA, &transfer);
  opt.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (share) opt.Set(CURLOPT_SHARE, share);

  // A loopback host is never proxied. "localhost" is answered here, never by a resolver.
  if (url.scheme == "http" && IsLoopbackHost(url.host)) {
    opt.Set(CURLOPT_PREREQFUNCTION, &CheckLoopbackPeer);
    opt.Set(CURLOPT_PREREQDATA, &transfer);
  }
  if (base::EqualFoldASCII(url.host, "localhost")) {
    if (!Append(lists.resolve, url.host + ":" + url.PortOrDefault() + ":127.0.0.1,[::1]")) {
      return base::Error("cannot set up the transfer: out of memory");
    }
    opt.Set(CURLOPT_RESOLVE, lists.resolve.get());
  }
  std::optional<std::string> proxy;
  if (!request.no_proxy) proxy = ProxyForURL(url);
  // An empty proxy turns off libcurl's own reading of the environment.
  opt.Set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET" && request.body.empty()) {
    opt.Set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    opt.Set(CURLOPT_NOBODY, 1L);
  } else {
    opt.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    opt.Set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") opt.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [k, v] : request.headers) {
    if (k.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return base::Errorf("invalid header %q", k);
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!Append(lists.headers, v.empty() ? k + ";" : k + ": " + v)) {
      return base::Error("cannot set up the transfer: out of memory");
    }
  }
  if (!Append(lists.headers, "Expect:")) {
    return base::Error("cannot set up the transfer: out of memory");
  }
  opt.Set(CURLOPT_HTTPHEADER, lists.headers.get());
  return opt.Err();
}

// The earlier of the request's own limit and the context's deadline, and the connect limit.
base::Error SetTimeLimits(CURL* e, const base::Context& ctx, const HttpRequest& request) {
  EasyOptions opt(e);
  std::optional<steady_clock::time_point> limit;
  if (request.timeout > base::Duration::zero()) limit = steady_clock::now() + request.timeout;
  if (auto d = ctx.Deadline(); d && (!limit || *d < *limit)) limit = *d;
  if (limit) {
    const auto ms = std::chrono::ceil<milliseconds>(*limit - steady_clock::now()).count();
    opt.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  if (request.connect_timeout > base::Duration::zero()) {
    opt.Set(CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<long long>(
                std::chrono::ceil<milliseconds>(request.connect_timeout).count(), 1)));
  }
  return opt.Err();
}

// How a transfer run by Perform ended.
struct Run {
  bool canceled = false;  // the context ended first
  bool finished = false;  // libcurl reported the transfer done, with `code`
  CURLcode code = CURLE_OK;
  base::Error multi_err;  // the multi interface itself failed
};

// Runs the transfer until it is done, the context ends or libcurl fails. The handle is
// removed from the multi handle before this returns.
Run Perform(const base::Context& ctx, CURLM* m, CURL* e) {
  Run run;
  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    run.multi_err = base::Errorf("cannot start the transfer: %s", curl_multi_strerror(mc));
    return run;
  }
  {
    // Wakes the poll below the moment the context ends; dropped before the multi handle.
    auto registration = ctx.OnDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        run.multi_err = base::Error(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.Done()) {
        run.canceled = true;
        break;
      }
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        run.multi_err = base::Error(curl_multi_strerror(mc));
        break;
      }
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      run.code = msg->data.result;
      run.finished = true;
    }
  }
  curl_multi_remove_handle(m, e);
  return run;
}

// Why the transfer failed, most telling first; empty when it did not. A body callback that
// asked to stop is not a failure.
base::Error Cause(const base::Context& ctx, const Run& run, const Transfer& transfer,
                  const URL& url, const char* error_text) {
  const auto curl_text = [&] {
    return std::string(error_text[0] ? error_text : curl_easy_strerror(run.code));
  };
  if (run.canceled || (ctx.Done() && (!run.finished || run.code != CURLE_OK))) return ctx.Err();
  if (transfer.peer_not_loopback) {
    return base::Errorf("%s resolved to %s, which is not a loopback address", url.host,
                        transfer.peer);
  }
  if (run.multi_err) return run.multi_err;
  if (!run.finished) return base::Error("transfer ended unexpectedly");
  if (run.code == CURLE_OPERATION_TIMEDOUT) {
    return base::Errorf("%w (%s)", base::ErrDeadlineExceeded(), curl_text());
  }
  if (run.code != CURLE_OK && !(run.code == CURLE_WRITE_ERROR && transfer.stopped)) {
    return base::Error(curl_text());
  }
  return {};
}

}  // namespace

base::Result<HttpStreamResult> HttpClient::Stream(
    const base::Context& ctx, const HttpRequest& request,
    const std::function<void(const HttpResponseHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_body) const {
  const std::string what =
      base::Sprintf("%s %q", MethodTitle(request.method), URLForLog(request.url));
  auto fail = [&](const base::Error& cause) -> base::Result<HttpStreamResult> {
    return std::unexpected(base::Errorf("%s: %w", what, cause));
  };
  if (base::Error err = ctx.Err()) return fail(err);
  const auto url = ParseURL(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return fail(base::Error("unsupported URL"));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(base::Error("cannot start a transfer"));
  CURL* e = easy.get();

  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_body = &on_body;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  EasyLists lists;
  if (base::Error err =
          Configure(e, request, *url, transfer, error_text.data(), shared_->share, lists)) {
    return fail(err);
  }
  if (base::Error err = SetTimeLimits(e, ctx, request)) return fail(err);

  const Run run = Perform(ctx, multi.get(), e);
  if (transfer.thrown) {
    multi.reset();
    easy.reset();
    std::rethrow_exception(transfer.thrown);
  }
  base::Error cause = Cause(ctx, run, transfer, *url, error_text.data());

  if (!transfer.head_done) {
    if (!cause && run.finished) {
      // A reply without a final head (HEAD answered with headers only reaches here too).
      if (transfer.head.status >= 200) {
        transfer.FinishHead();
      } else {
        cause = base::Error("no reply");
      }
    }
    if (cause) return fail(cause);
  }
  HttpStreamResult result;
  result.head = std::move(transfer.head);
  result.stopped = transfer.stopped;
  if (cause) result.body_error = base::Errorf("reading the reply to %s: %w", what, cause);
  return result;
}

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx,
                                          const HttpRequest& request) const {
  HttpResponse response;
  bool over_limit = false;
  auto streamed = Stream(
      ctx, request, [](const HttpResponseHead&) {},
      [&](std::string_view piece) {
        const std::size_t room = request.max_body - response.body.size();
        if (piece.size() > room) {
          response.body.append(piece.substr(0, room));
          over_limit = true;
          return false;
        }
        response.body.append(piece);
        return true;
      });
  if (!streamed) return std::unexpected(streamed.error());
  response.head = std::move(streamed->head);
  response.body_error = streamed->body_error;
  if (over_limit) {
    response.body_error = base::Errorf("reply body larger than %d bytes", request.max_body);
  }
  return response;
}

HttpClient& DefaultHttpClient() {
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace korvalune::net
