#include "netutil/conn.h"

namespace netutil {
namespace {

constexpr char kEof[] = "EOF";

}  // namespace

base::Status Eof() { return base::Status::Error(kEof); }

base::Status UnexpectedEof() { return base::Status::Error("unexpected EOF"); }

bool IsEof(const base::Status& status) { return !status.ok() && status.message() == kEof; }

}  // namespace netutil
