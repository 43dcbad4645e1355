// Transport: the connection pool and dial settings of one measured CDN
// connection; the connections its requests leave idle serve its next ones.
// Thread-safe; requests made through it may outlive it.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/status.h"

namespace http {

class Transport {
 public:
  Transport();

  // Makes `easy` take connections from this pool and leave them there. The
  // result keeps the pool alive, even past the Transport; hold it until
  // `easy` is cleaned up. A pooled connection keeps the local address and
  // device it was opened with, so every request through one Transport must
  // be bound alike (as one measured connection's are).
  base::Result<std::shared_ptr<const void>> Attach(CURL* easy) const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace http
