/*
 * Picks the download URLs for a line, either by generating them or by testing listed ones over the
 * line's own dialer. PullRxUrls takes candidates from the list file or the settings, logs them and
 * passes them to getAvailUrls. That starts a group of threads which take URLs from one
 * sharedProgress, check them with available and add the good ones until the list or the count runs
 * out. Failed checks are logged and skipped, so a bad URL does not fail the call.
 */
#include "pullurl/url_puller.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/host_paths.h"
#include "dialer/bind_dialer.h"
#include "pullurl/cdn_url.h"
#include "pullurl/status_fetch.h"
#include "settings/settings.h"

namespace pullurl {
namespace {

constexpr size_t kMaxWorkers = 100;
constexpr int kReadAttempts = 5;

// Splits on the two-character separator only, so a lone "\n" stays inside its line. For
// "a\r\n\r\nb" the finds give 1, 0 and npos: "a" is kept, the empty line is skipped, and "b" is
// added as the unterminated rest.
std::vector<std::string> splitLines(std::string_view content) {
  constexpr std::string_view kSeparator = "\r\n";
  std::vector<std::string> lines;
  while (!content.empty()) {
    const size_t end = content.find(kSeparator);
    if (end != 0) lines.emplace_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + kSeparator.size());
  }
  return lines;
}

// The index of the next URL to check and the URLs found, under one lock.
class sharedProgress {
 public:
  // Keeps a reference to the list, and Take hands out pointers into it, so the list must outlive
  // this object and stay unchanged while workers run.
  sharedProgress(const std::vector<std::string>& urls, int64_t max) : urls_(urls), max_(max) {}

  // The next URL to check, or null when all are taken.
  const std::string* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ >= urls_.size()) return nullptr;
    return &urls_[next_++];
  }

  // False, without adding it, when enough URLs are found already.
  bool Add(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock as the push, so workers that succeed together cannot exceed the
    // maximum.
    if (static_cast<int64_t>(found_.size()) >= max_) return false;
    found_.push_back(url);
    return true;
  }

  // Takes no lock, so call it only once the workers are joined.
  std::vector<std::string> Found() && { return std::move(found_); }

 private:
  const std::vector<std::string>& urls_;
  const int64_t max_;
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<std::string> found_;
};

}  // namespace

// Integer division: 15 URLs give 7 workers and 199 give 99. Lists of 0 or 1 are raised to one
// worker, and from 200 on the cap holds.
size_t CheckWorkers(size_t urls) { return std::clamp<size_t>(urls / 2, 1, kMaxWorkers); }

urlPuller::urlPuller(common::Logger logger, std::chrono::milliseconds checkTimeout, base::Deadline deadline)
    : logger_(std::move(logger)), checkTimeout_(checkTimeout), deadline_(deadline) {}

urlPuller NewUrlPuller(common::Logger logger, base::Deadline deadline) {
  return urlPuller(std::move(logger), kCheckTimeout, deadline);
}

base::Result<std::vector<std::string>> urlPuller::PullRxUrls(const std::string& /*server*/, const std::string& ip,
                                                             const std::string& nic, int64_t count) const {
  if (count <= 0) return base::Errorf("count<=0");
  std::vector<std::string> urls = readUrlsFile();
  // Also true for a file that was read but holds only empty lines, so that falls back to the
  // built-in list as well.
  if (urls.empty()) {
    logger_.Infof("use built-in urls");
    urls = settings::Current().download_urls;
  }
  PrintfUrl(urls);
  base::Result<std::vector<std::string>> avail = getAvailUrls(urls, count, ip, nic);
  // getAvailUrls treats finding nothing as success; here it becomes an error.
  if (avail.ok() && avail->empty()) return base::Errorf("get no url");
  return avail;
}

base::Result<std::vector<std::string>> urlPuller::PullRxCdnUrls(const std::string& /*server*/,
                                                                const std::string& /*ip*/,
                                                                const std::string& /*nic*/, int64_t count) const {
  if (count <= 0) return base::Errorf("count<=0");
  std::vector<std::string> urls = AssembleCdnUrl(count);
  PrintfUrl(urls);
  return urls;
}

void urlPuller::PrintfUrl(const std::vector<std::string>& urls) const {
  if (urls.empty()) logger_.Warnf("get rx url fail");
  for (const std::string& url : urls) logger_.Infof("rx url:%s", url);
}

base::Result<std::vector<std::string>> urlPuller::getAvailUrls(const std::vector<std::string>& urls, int64_t count,
                                                               const std::string& ip, const std::string& nic) const {
  const base::Result<dialer::Dialer> dialer = dialer::NewUrlBindDialer(ip, nic);
  if (!dialer.ok()) return dialer.status();
  sharedProgress progress(urls, count);
  const auto work = [&] {
    while (const std::string* url = progress.Take()) {
      // A worker quits only when a good URL is refused, not when the count is reached. With count
      // 1, the others go on checking until they too find a good URL or the list ends.
      if (available(*url, *dialer) && !progress.Add(*url)) return;
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 0; i < CheckWorkers(urls.size()); ++i) workers.emplace_back(work);
  // The workers use progress, the dialer and the list by reference, so they must finish before
  // this function returns.
  for (std::thread& w : workers) w.join();
  return std::move(progress).Found();
}

std::vector<std::string> urlPuller::readUrlsFile() const {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const base::Result<std::string> content = base::ReadFile(base::HostPath(kUrlsFile));
    // Any successful read ends the loop, even one that yields no lines; only failed reads are
    // repeated, with no pause between them.
    if (content.ok()) return splitLines(*content);
    logger_.Infof("read urls file fail,err%s", content.message());
  }
  return {};
}

bool urlPuller::available(const std::string& url, const dialer::Dialer& dialer) const {
  const base::Status request = CheckRequestUrl(url);
  if (!request.ok()) {
    logger_.Warnf("NewRequest failed: %s\n", request.message());
    return false;
  }
  // The check gets no more time than the run has left. Zero has to be caught on the next line
  // because curl would take it as no limit.
  const std::chrono::milliseconds timeout = base::Within(checkTimeout_, deadline_);
  if (timeout.count() == 0) return false;  // the run is over
  const base::Result<Answer> answer = FetchStatus(url, dialer, timeout);
  if (!answer.ok()) {
    logger_.Warnf("reach url failed: %s\n", answer.message());
    return false;
  }
  if (answer->code == 200) return true;
  logger_.Warnf("http status %s %s\n", answer->status, url);
  return false;
}

}  // namespace pullurl
