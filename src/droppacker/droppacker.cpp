#include "droppacker/droppacker.h"

#include <memory>
#include <regex>
#include <utility>

#include "settings/settings.h"

namespace droppacker {
namespace {

// The runner's code for a command that outlived twice its time-out.
constexpr int kDetached = 1002;

// Whether the runner's code is an exit status: the program ran to its end.
bool exited(int code) { return code >= 0 && code <= 255; }

// Ping reads and writes nothing there; the directory only keeps the child
// off whatever directory the tool was started in.
constexpr char kWorkDir[] = "/tmp";

}  // namespace

Droppacker::Droppacker(std::string nic, int64_t sendPertest, PingOptions options)
    : nic_(std::move(nic)),
      sendPertest_(sendPertest),
      host_(settings::Current().ping_host),
      options_(std::move(options)) {}

Droppacker::~Droppacker() { Stop(); }

void Droppacker::Register(DropCb cb) { observer_.push_back(std::move(cb)); }

void Droppacker::Start(evloop::Loop& loop) {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (loop_ != nullptr || stopped_) return;
    loop_ = &loop;
  }
  loop.Call([this] { next(); });
}

void Droppacker::next() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (stopped_) return;
  }
  Probe(*loop_, [this](bool reading) {
    if (reading) {
      nofify(curDropRate_);
      next();
    } else {
      pause_ = loop_->At(evloop::SteadyClock::now() + options_.retry_pause, [this] { next(); });
    }
  });
}

void Droppacker::Stop() {
  evloop::Loop* loop;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (stopped_) return;
    stopped_ = true;
    loop = loop_;
  }
  if (loop == nullptr) return;
  loop->Call([this] {
    ping_.reset();
    pause_.reset();
  });
}

void Droppacker::Probe(evloop::Loop& loop, std::function<void(bool)> done) {
  // An argument vector, never a shell line: an interface name taken from
  // options or files reaches ping as one argument and cannot change the command.
  ping_ = std::make_unique<cmder::LoopCmd>(loop, options_.program, pingArgs(), kWorkDir,
                                           std::chrono::seconds(options_.timeout_seconds),
                                           [this, done = std::move(done)](const cmder::Result& r) {
                                             const bool reading = takeReading(r);
                                             ping_.reset();
                                             done(reading);
                                           });
}

void Droppacker::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  maxDropRate_ = 0;
  totalSend_ = 0;
  totalDrop_ = 0;
}

Statistics Droppacker::GetStatistics() const { return {maxDropRate_, totalSend_, totalDrop_}; }

std::vector<std::string> Droppacker::pingArgs() const {
  std::vector<std::string> args;
  if (!nic_.empty()) args = {"-I", nic_};
  const std::vector<std::string> rest = {"-i", "0.01", "-c" + std::to_string(sendPertest_), "-nq", host_};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

bool Droppacker::takeReading(const cmder::Result& r) {
  if (r.Code == kDetached) {
    curDropRate_ = 1;
    updateStatistics(sendPertest_);
    return true;
  }
  // ping exits with 1 when no reply came at all: its summary is then a
  // reading of total loss, not a missing one.
  if (!exited(r.Code)) return false;
  const base::Result<int64_t> lost = parseDrop(r.Stdout);
  if (!lost.ok()) return false;
  curDropRate_ = static_cast<double>(*lost) / static_cast<double>(sendPertest_);
  updateStatistics(*lost);
  return true;
}

base::Result<int64_t> Droppacker::parseDrop(const std::string& output) const {
  static const std::regex kLoss("([0-9]{1,3})% packet loss");
  std::smatch m;
  if (!std::regex_search(output, m, kLoss)) return base::Errorf("not match");
  // At most three digits: the conversion cannot fail.
  const int64_t percent = std::stoll(m[1].str());
  return percent * sendPertest_ / 100;
}

void Droppacker::updateStatistics(int64_t lost) {
  std::lock_guard<std::mutex> lock(mu_);
  totalSend_ += sendPertest_;
  totalDrop_ += lost;
  if (maxDropRate_ < curDropRate_) maxDropRate_ = curDropRate_;
}

void Droppacker::nofify(double ratio) const {
  for (const DropCb& cb : observer_) cb(ratio);
}

}  // namespace droppacker
