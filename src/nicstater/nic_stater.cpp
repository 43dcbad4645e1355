/*
 * Turns the kernel's interface table into samples that stay fixed once read, and answers byte
 * counts, rates and spans as differences between two of them. statNics parses the text, takeSample
 * puts the result behind a shared pointer, and the sampler holds a starting, a previous and a
 * current pointer, each with its own time stamp. Stat and Reset read the file and move these
 * pointers; the GetNic methods read nothing and work on what is held.
 */
#include "nicstater/nic_stater.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include "base/host_paths.h"

namespace nicstater {
namespace {

constexpr size_t kCountersPerDirection = 8;
constexpr size_t kFieldsPerLine = 1 + 2 * kCountersPerDirection;
constexpr size_t kHeaderLines = 2;

std::optional<uint64_t> parseCounter(std::string_view text) {
  uint64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // 12x. For an unsigned type it takes no sign, and it reports a value above 2^64 - 1 as an error.
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores eight counters by column position, whatever the columns mean.
std::optional<networkInfo> toNetworkInfo(std::span<const std::string, kCountersPerDirection> texts) {
  std::array<uint64_t, kCountersPerDirection> v{};
  for (size_t i = 0; i < v.size(); ++i) {
    const auto counter = parseCounter(texts[i]);
    if (!counter) return std::nullopt;
    v[i] = *counter;
  }
  // The columns run errs, then drop, while the struct declares Drop first. Designated initializers
  // must follow the declaration order, hence v[3] before v[2].
  return networkInfo{.Bytes = v[0],
                     .Packets = v[1],
                     .Drop = v[3],
                     .Errs = v[2],
                     .Fifo = v[4],
                     .Frame = v[5],
                     .Compressed = v[6],
                     .Multicast = v[7]};
}

std::optional<networkStat> buildNetworkStat(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  // Guards the fixed-size spans below, which need 17 fields: the name and two runs of eight
  // counters. A name glued to its first counter, as in eth0:1, is one field, so that line comes to
  // 16 and is dropped.
  if (fields.size() < kFieldsPerLine) return std::nullopt;

  std::string name = std::move(fields[0]);
  if (name.ends_with(':')) name.pop_back();
  // The move above touched fields[0] alone, and both spans start after it.
  const std::span<const std::string> all(fields);
  const auto received = toNetworkInfo(all.subspan<1, kCountersPerDirection>());
  const auto transmit = toNetworkInfo(all.subspan<1 + kCountersPerDirection, kCountersPerDirection>());
  if (!received || !transmit) return std::nullopt;
  return networkStat{std::move(name), *received, *transmit};
}

// The first record of `nic`, or all zeros when the sample lacks it.
const networkStat& find(const Sample& sample, const std::string& nic) {
  // Static, so the returned reference outlives the call. A hit refers into the sample itself and
  // is valid as long as that sample is.
  static const networkStat kAbsent;
  const auto it = std::find_if(sample.begin(), sample.end(), [&](const networkStat& s) { return s.Interface == nic; });
  return it == sample.end() ? kAbsent : *it;
}

// cur - base as a signed number, cut to 0 when the counter went back.
int64_t growth(uint64_t cur, uint64_t base) { return std::max<int64_t>(static_cast<int64_t>(cur - base), 0); }

base::Result<std::shared_ptr<const Sample>> takeSample(const std::string& path) {
  auto sample = statNics(path);
  if (!sample.ok()) return sample.status();
  return std::make_shared<const Sample>(std::move(sample).value());
}

}  // namespace

base::Result<Sample> statNics(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));

  std::string line;
  // The text of the header lines is not looked at, just that both are there and end in a line
  // feed.
  for (size_t i = 0; i < kHeaderLines; ++i) {
    // A header cut short by the end of the file is as bad as a missing one.
    if (!std::getline(in, line) || in.eof()) {
      return base::Errorf("read %s: %s", path.c_str(), in.bad() ? std::strerror(errno) : "missing header lines");
    }
  }
  // A read error from here on only ends the sample early.
  Sample sample;
  while (std::getline(in, line)) {
    if (auto stat = buildNetworkStat(line)) sample.push_back(std::move(*stat));
  }
  return sample;
}

// clock_ is declared ahead of the stamps, so it is set before stamp() reads it. The clock is
// stamped once and copied, which makes both views start at a span of exactly zero.
NicStater::NicStater(std::string path, base::Clock& clock, std::shared_ptr<const Sample> first)
    : path_(std::move(path)),
      clock_(clock),
      beginNetworkstat_(first),
      lastNetworkstat_(first),
      curNetworkstat_(first),
      beginStatTime_(stamp()),
      lastStatTime_(beginStatTime_),
      curStatTime_(beginStatTime_) {}

base::Result<std::unique_ptr<NicStater>> NicStater::New(base::Clock& clock) {
  std::string path = base::HostPath("/proc/net/dev");
  auto first = takeSample(path);
  if (!first.ok()) return first.status();
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<NicStater>(new NicStater(std::move(path), clock, std::move(first).value()));
}

base::Result<std::unique_ptr<NicStater>> NewNicStater() { return NicStater::New(); }

void NicStater::Stat() {
  // The window shifts before the read, so a failed read leaves previous and current equal. With
  // good reads at 1 s and 3 s and a failed one at 2 s, the last interval spans 2 s and loses no
  // bytes.
  lastNetworkstat_ = curNetworkstat_;
  lastStatTime_ = curStatTime_;
  auto sample = takeSample(path_);
  if (!sample.ok()) return;
  curNetworkstat_ = std::move(sample).value();
  curStatTime_ = stamp();
}

void NicStater::Reset(std::chrono::nanoseconds wait) {
  auto sample = takeSample(path_);
  // Returns before the wait, so a failed read does not block either.
  if (!sample.ok()) return;
  if (wait > std::chrono::nanoseconds::zero()) clock_.SleepUntil(clock_.Now() + wait);
  beginNetworkstat_ = lastNetworkstat_ = curNetworkstat_ = std::move(sample).value();
  beginStatTime_ = lastStatTime_ = curStatTime_ = stamp();
}

std::pair<int64_t, int64_t> NicStater::GetNicByte(bool base, const std::string& nic) const {
  const networkStat& from = find(baseSample(base), nic);
  const networkStat& to = find(*curNetworkstat_, nic);
  // An interface missing from the base sample counts from zero, so its whole counter is growth. A
  // counter that fell from 9000 to 20 gives -8980 as a signed number, which growth cuts to 0.
  return {growth(to.Transmit.Bytes, from.Transmit.Bytes), growth(to.Received.Bytes, from.Received.Bytes)};
}

std::pair<double, double> NicStater::GetNicRate(bool base, const std::string& nic) const {
  // Whole seconds would be up to a second off.
  const double seconds = std::chrono::duration<double>(GetNicDuration(base)).count();
  // Zero for a fresh sampler or after a failed Stat; dividing then would give NaN or infinity.
  if (seconds <= 0) return {0, 0};
  const auto [sent, received] = GetNicByte(base, nic);
  return {static_cast<double>(sent) * 8 / seconds, static_cast<double>(received) * 8 / seconds};
}

int64_t NicStater::GetNicInterval(bool base) const {
  return std::max<int64_t>(curStatTime_.unixSeconds - baseTime(base).unixSeconds, 0);
}

// Needs no cut at 0 as GetNicInterval does: the monotonic reading does not go back, and the
// current stamp is never older than the other two.
std::chrono::nanoseconds NicStater::GetNicDuration(bool base) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(curStatTime_.at - baseTime(base).at);
}

}  // namespace nicstater
