/*
 * Tells a stream that ended between blocks from one cut short inside a block, and repeats reads
 * until a block is whole.
 */
#include "netutil/conn.h"

namespace netutil {
namespace {

constexpr char kEof[] = "EOF";

}  // namespace

base::Status Eof() { return base::Status::Error(kEof); }

base::Status UnexpectedEof() { return base::Status::Error("unexpected EOF"); }

bool IsEof(const base::Status& status) { return !status.ok() && status.message() == kEof; }

base::Status BlockStatus(size_t count, size_t n, const base::Status& last) {
  if (count >= n) return {};
  if (count > 0 && IsEof(last)) return UnexpectedEof();
  return last;
}

IoResult ReadFull(Conn& conn, char* buf, size_t len) {
  IoResult read;
  while (read.count < len && read.status.ok()) {
    // A framed read can carry count past len; the loop condition ends the loop before len -
    // read.count could wrap around.
    const IoResult r = conn.Read(buf + read.count, len - read.count);
    read.count += r.count;
    read.status = r.status;
  }
  read.status = BlockStatus(read.count, len, read.status);
  return read;
}

}  // namespace netutil
