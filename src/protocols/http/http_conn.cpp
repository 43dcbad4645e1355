#include "protocols/http/http_conn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "dialer/curl_setup.h"

namespace http {
namespace {

constexpr long kMaxRedirects = 10;
// Enough to keep curl busy between two reads of a measured connection.
constexpr size_t kBufferLimit = 64 * 1024;
// Close wakes the poll at once; this only bounds a wait curl has no timer for.
constexpr int kPollMillis = 1000;

// `prefix` is in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char want, char got) { return std::tolower(static_cast<unsigned char>(got)) == want; });
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

HTTPConn::HTTPConn(Request request) : request_(std::move(request)) {}

base::Result<std::unique_ptr<HTTPConn>> HTTPConn::Open(Request request) {
  dialer::InitCurlOnce();
  std::unique_ptr<HTTPConn> conn(new HTTPConn(std::move(request)));
  base::Status status = conn->start();
  if (!status.ok()) return status;
  const base::Deadline deadline = conn->request_.deadline;
  conn->driveUntil([&] { return conn->headers_done_ || std::chrono::steady_clock::now() >= deadline; });
  if (conn->done_ && !conn->result_.ok()) return conn->result_;
  if (!conn->headers_done_) return base::Errorf("no answer by the deadline");
  return conn;
}

HTTPConn::~HTTPConn() {
  endTransfer();
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
}

base::Status HTTPConn::start() {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr) return base::Errorf("cannot start a transfer: out of memory");
  base::Status status = configure();
  if (!status.ok()) return status;
  const CURLMcode added = curl_multi_add_handle(multi_, easy_);
  if (added != CURLM_OK) return base::Errorf("cannot start a transfer: %s", curl_multi_strerror(added));
  attached_ = true;
  return {};
}

base::Status HTTPConn::configure() {
  for (const std::string& header : request_.headers) header_list_ = curl_slist_append(header_list_, header.c_str());
  const curl_write_callback header_callback = &HTTPConn::onHeader;
  const curl_write_callback body_callback = &HTTPConn::onBody;
  base::Status status = dialer::FirstError({
      dialer::SetOption(easy_, CURLOPT_URL, request_.url.c_str()),
      dialer::SetOption(easy_, CURLOPT_HTTPHEADER, header_list_),
      dialer::SetOption(easy_, CURLOPT_FOLLOWLOCATION, 1L),
      dialer::SetOption(easy_, CURLOPT_MAXREDIRS, kMaxRedirects),
      dialer::SetOption(easy_, CURLOPT_PROTOCOLS_STR, "http,https"),
      dialer::SetOption(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      dialer::SetOption(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      dialer::SetOption(easy_, CURLOPT_PROXY, ""),
      dialer::SetOption(easy_, CURLOPT_NOPROXY, "*"),
      dialer::SetOption(easy_, CURLOPT_NOSIGNAL, 1L),
      dialer::SetOption(easy_, CURLOPT_ERRORBUFFER, error_detail_),
      dialer::SetOption(easy_, CURLOPT_HEADERFUNCTION, header_callback),
      dialer::SetOption(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this)),
      dialer::SetOption(easy_, CURLOPT_WRITEFUNCTION, body_callback),
      dialer::SetOption(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this)),
      request_.dialer.Apply(easy_),
  });
  if (!status.ok()) return status;
  if (request_.transport == nullptr) return {};
  base::Result<std::shared_ptr<const void>> pool = request_.transport->Attach(easy_);
  if (!pool.ok()) return pool.status();
  pool_ = std::move(*pool);
  return {};
}

template <typename Ready>
void HTTPConn::driveUntil(Ready ready) {
  while (true) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) {
      done_ = true;
      result_ = base::Errorf("%s", curl_multi_strerror(performed));
    }
    collectResult();
    if (ready() || done_ || closed_) return;
    // The deadline bounds only the wait for the answer's headers.
    const std::chrono::milliseconds poll(kPollMillis);
    const auto wait = headers_done_ ? poll : base::Within(poll, request_.deadline);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

void HTTPConn::collectResult() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    done_ = true;
    const CURLcode code = message->data.result;
    if (code == CURLE_TOO_MANY_REDIRECTS) {
      result_ = base::Errorf("stopped after %ld redirects", kMaxRedirects);
    } else if (code != CURLE_OK) {
      result_ = dialer::TransferError(code, error_detail_);
    }
  }
}

void HTTPConn::endTransfer() {
  if (!attached_) return;
  curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

netutil::IoResult HTTPConn::Read(char* buf, size_t len) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  if (buffered() == 0 && !done_ && !closed_) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    driveUntil([this] { return buffered() > 0; });
  }
  if (closed_) {
    endTransfer();
    return {0, base::Errorf("read on closed response body")};
  }
  if (buffered() == 0) return {0, result_.ok() ? netutil::Eof() : result_};
  const size_t count = std::min(len, buffered());
  std::memcpy(buf, buffer_.data() + head_, count);
  head_ += count;
  return {count, {}};
}

netutil::IoResult HTTPConn::Write(const char*, size_t) { return {}; }

base::Status HTTPConn::Close() {
  if (closed_.exchange(true)) return {};
  curl_multi_wakeup(multi_);
  // A Read in another thread owns the transfer; it ends it when it wakes.
  std::unique_lock<std::mutex> lock(io_mutex_, std::try_to_lock);
  if (lock.owns_lock()) endTransfer();
  return {};
}

size_t HTTPConn::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* conn = static_cast<HTTPConn*>(self);
  const std::string_view line = trimLineEnd(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
    status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
    conn->status_line_ = status;
    conn->status_code_ = 0;
    std::from_chars(status.data(), status.data() + status.size(), conn->status_code_);
    conn->saw_location_ = false;
  } else if (startsWithNoCase(line, "location:")) {
    conn->saw_location_ = true;
  } else if (line.empty()) {
    // The end of one answer's headers. Interim answers and redirects that
    // curl follows are not the final response.
    const bool redirect = conn->status_code_ / 100 == 3 && conn->saw_location_;
    conn->headers_done_ = conn->status_code_ >= 200 && !redirect;
  }
  return size * count;
}

size_t HTTPConn::onBody(char* data, size_t size, size_t count, void* self) {
  auto* conn = static_cast<HTTPConn*>(self);
  const size_t bytes = size * count;
  if (conn->buffered() > 0 && conn->buffered() + bytes > kBufferLimit) {
    // curl hands the same bytes over again once unpaused.
    conn->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  conn->buffer_.erase(conn->buffer_.begin(), conn->buffer_.begin() + static_cast<std::ptrdiff_t>(conn->head_));
  conn->head_ = 0;
  conn->buffer_.insert(conn->buffer_.end(), data, data + bytes);
  return bytes;
}

}  // namespace http
