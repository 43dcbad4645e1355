// lab-relay: the far stretch of a lab line with delay and loss. It joins two
// TUN devices, each in its own network namespace, and passes every packet
// from one to the other after a fixed one-way delay, dropping a share of
// them at random, in both directions. Shaping stays with tbf on each device:
// the relay only holds packets and never paces them.
//
//   lab-relay NS_A DEV_A NS_B DEV_B DELAY_MS LOSS_PERMILLE
//
// The devices must exist (ip tuntap add ... mode tun); the relay attaches to
// them and runs until killed. One thread: epoll over both devices and a
// timerfd set for the oldest held packet.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Packets read per device per wake-up, so that one busy direction cannot
// hold the other's packets back.
constexpr int kReadBatch = 64;
// Slots per direction: more than a 1 Gbit/s line holds in 100 ms of full
// packets. A full queue drops what arrives, as a router's would.
constexpr size_t kSlots = 16384;
constexpr size_t kSlotBytes = 2048;  // above the lab's 1500-byte MTU
// Packets due this close together leave on one wake-up: a timer per packet
// would cost a wake-up per packet, and 0.2 ms is nothing beside the delay.
constexpr int64_t kSlackNs = 200'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lab-relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void enterNetns(const std::string& ns) {
  const std::string path = "/var/run/netns/" + ns;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) die("enter " + path);
  close(fd);
}

// Attaches to the TUN device `dev` of namespace `ns`; the relay's own
// namespace is left as it was.
int openTun(const std::string& ns, const std::string& dev) {
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) die("open own netns");
  enterNetns(ns);
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("attach " + ns + "/" + dev);
  if (setns(own, CLONE_NEWNET) != 0) die("return to own netns");
  close(own);
  return fd;
}

// One direction: packets read from `in`, held in arrival order (the delay
// is the same for all, so the oldest is always due first), written to `out`.
class direction {
 public:
  direction(int in, int out, int64_t delayNs, int permille, uint64_t seed)
      : in_(in), out_(out), delay_ns_(delayNs), permille_(permille), random_(seed), data_(kSlots * kSlotBytes),
        len_(kSlots), due_(kSlots) {}

  // Reads what `in` has, up to a batch, holding the packets that survive.
  void Read() {
    for (int i = 0; i < kReadBatch; ++i) {
      const size_t slot = (head_ + held_) % kSlots;
      const bool full = held_ == kSlots;
      char scratch[kSlotBytes];
      char* into = full ? scratch : &data_[slot * kSlotBytes];
      const ssize_t n = read(in_, into, kSlotBytes);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) die("read");
      if (full || lose_(random_) < permille_) continue;
      len_[slot] = static_cast<uint16_t>(n);
      due_[slot] = nowNs() + delay_ns_;
      ++held_;
    }
  }

  // Writes every packet due by `now` plus the slack.
  void Flush(int64_t now) {
    while (held_ > 0 && due_[head_] <= now + kSlackNs) {
      // A refused write is a packet lost on the line; the relay goes on.
      (void)!write(out_, &data_[head_ * kSlotBytes], len_[head_]);
      head_ = (head_ + 1) % kSlots;
      --held_;
    }
  }

  // When the oldest held packet is due; 0 when none is held.
  int64_t NextDue() const { return held_ > 0 ? due_[head_] : 0; }

 private:
  const int in_, out_;
  const int64_t delay_ns_;
  const int permille_;
  std::mt19937_64 random_;
  std::uniform_int_distribution<int> lose_{0, 999};
  std::vector<char> data_;
  std::vector<uint16_t> len_;
  std::vector<int64_t> due_;
  size_t head_ = 0;
  size_t held_ = 0;
};

void arm(int timer, int64_t due) {
  itimerspec spec{};
  spec.it_value.tv_sec = due / 1'000'000'000;
  spec.it_value.tv_nsec = due % 1'000'000'000;
  if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) die("timerfd_settime");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: lab-relay NS_A DEV_A NS_B DEV_B DELAY_MS LOSS_PERMILLE\n");
    return 2;
  }
  const int a = openTun(argv[1], argv[2]);
  const int b = openTun(argv[3], argv[4]);
  const int64_t delayNs = std::atoll(argv[5]) * 1'000'000;
  const int permille = std::atoi(argv[6]);
  std::random_device seed;
  direction toB(a, b, delayNs, permille, seed());
  direction toA(b, a, delayNs, permille, seed());

  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (timer < 0 || ep < 0) die("epoll and timer");
  for (const int fd : {a, b, timer}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }
  int64_t armed = 0;
  while (true) {
    epoll_event events[3];
    const int n = epoll_wait(ep, events, 3, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == a) toB.Read();
      if (events[i].data.fd == b) toA.Read();
      if (events[i].data.fd == timer) {
        uint64_t expirations = 0;
        (void)!read(timer, &expirations, sizeof expirations);
        armed = 0;
      }
    }
    const int64_t now = nowNs();
    toB.Flush(now);
    toA.Flush(now);
    int64_t next = toB.NextDue();
    if (const int64_t other = toA.NextDue(); other != 0 && (next == 0 || other < next)) next = other;
    // Only an earlier packet moves the timer: later ones wait their turn.
    if (next != 0 && (armed == 0 || next < armed)) {
      arm(timer, next);
      armed = next;
    }
  }
}
