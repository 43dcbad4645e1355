// A byte connection as the measured connections see it: blocking Read and
// Write, and a Close that may come from a third thread to end both.
// Implementations allow one reader, one writer and any closer at once.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace netutil {

struct IoResult {
  size_t count = 0;
  base::Status status;  // failed: the error; "EOF" at the end of the stream
  // A datagram the kernel refused to send (a local filter, a full queue, a
  // port reported unreachable): this write failed, the socket still works.
  bool refused = false;
  // The errno of a failed non-blocking write on a socket still open; 0 otherwise.
  int error = 0;
};

// The end-of-stream error, and the one for a stream that ends inside a
// block that had to be read whole.
base::Status Eof();            // "EOF"
base::Status UnexpectedEof();  // "unexpected EOF"
bool IsEof(const base::Status& status);

// How a read of a whole block of `n` bytes ends that got `count` of them
// and last saw `last`: a block read whole counts even when the stream
// failed right after it, and a stream that ends inside the block ends with
// "unexpected EOF".
base::Status BlockStatus(size_t count, size_t n, const base::Status& last);

class Conn {
 public:
  virtual ~Conn() = default;
  // The count is what the call moved, which for a framed connection is
  // not what `buf` holds: a framed Read counts its frame's whole payload,
  // which may exceed `len` (what does not fit is dropped), and a framed
  // Write counts `len` plus the frame header. Never index `buf` with it.
  virtual IoResult Read(char* buf, size_t len) = 0;
  virtual IoResult Write(const char* buf, size_t len) = 0;
  // Unblocks a Read or Write blocked in another thread; later calls fail.
  // The resources go when the object dies, once no thread can use it.
  virtual base::Status Close() = 0;
};

// Reads a block of exactly `len` bytes from `conn` into `buf`, repeating
// short reads; it ends as BlockStatus says. The count may exceed `len`
// where the connection reports whole frames.
IoResult ReadFull(Conn& conn, char* buf, size_t len);

}  // namespace netutil
