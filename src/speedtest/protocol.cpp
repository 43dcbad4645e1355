/*
 * Gives the pure virtual ConnectOn a body that overriders may call; it returns null.
 */
#include "speedtest/protocol.h"

namespace speedtest {

std::unique_ptr<Connecting> Protocol::ConnectOn(evloop::Loop&, const std::string&, const std::string&,
                                                const std::string&, const netutil::IpProto&, LoopConnected) {
  return nullptr;
}

}  // namespace speedtest
